// The system's own limits, lowered for a span of a test, as a user's limits
// or a crowded machine would leave them, or for good in a child of the test.
#ifndef SYSTEMLIMITS_H
#define SYSTEMLIMITS_H

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTest>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <vector>

#include "pixelstore.h"

// Bytes of address space this process has mapped (VmSize).
inline rlim_t addressSpaceInUse() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmSize:")) return rlim_t(line.mid(7).trimmed().split(' ').first().toULongLong()) * 1024;
    return 0;
}

inline int lowestFreeDescriptor() {
    const int free = dup(0);
    if (free >= 0) close(free);
    return free;
}

// Sets this process's own limit, soft and hard, for good (in a child of the
// test, or one about to start a program): an unprivileged process cannot raise
// a lowered hard limit again. False when the system refuses, as for a hard
// limit lower already. Safe between fork and exec.
inline bool lowerForGood(int resource, rlim_t soft, rlim_t hard) {
    const struct rlimit wanted = {soft, hard};
    return setrlimit(resource, &wanted) == 0;
}

// Binds this process and every thread and child it makes from now on to the
// first processor it may run on (as taskset -c does), for good: in a child of
// the test. Where the system allows it, this process also runs first whenever
// it wakes, as an otherwise idle processor gives it, while its children do
// not inherit that (a real-time policy reset on fork). False when the system
// refuses the processor.
inline bool onOneProcessor() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) return false;
            const struct sched_param first = {1};
            sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &first);
            return true;
        }
    return false;
}

// Lowers the soft limit of a resource while it lives; the hard limit stays, so
// the old soft limit can come back. Under a file-size limit a write past it
// fails, as in the program, instead of ending this process.
class LoweredLimit {
public:
    LoweredLimit(int resource, rlim_t soft) : resource(resource) {
        if (resource == RLIMIT_FSIZE) fileSizeSignal = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(resource, &previous);
        struct rlimit lowered = previous;
        lowered.rlim_cur = std::min(soft, previous.rlim_cur);
        setrlimit(resource, &lowered);
    }
    ~LoweredLimit() {
        setrlimit(resource, &previous);
        if (resource == RLIMIT_FSIZE) std::signal(SIGXFSZ, fileSizeSignal);
    }
    LoweredLimit(const LoweredLimit&) = delete;
    LoweredLimit& operator=(const LoweredLimit&) = delete;

    // No room for a new pixel store: a file-size limit below its size, or no
    // descriptor (RLIMIT_FSIZE or RLIMIT_NOFILE).
    static LoweredLimit leavingNoStore(int resource) {
        return resource == RLIMIT_FSIZE ? LoweredLimit(RLIMIT_FSIZE, rlim_t(PixelStore::capacity() / 2))
                                        : LoweredLimit(RLIMIT_NOFILE, rlim_t(lowestFreeDescriptor()));
    }

private:
    int resource;
    struct rlimit previous = {};
    void (*fileSizeSignal)(int) = SIG_DFL;
};

// The two ways the system refuses a new pixel store, as test rows: the
// resource left without room, and the system's error number.
inline void addStoreRefusalRows() {
    QTest::addColumn<int>("resource");
    QTest::addColumn<int>("error");
    QTest::newRow("a file-size limit below its size") << int(RLIMIT_FSIZE) << EFBIG;
    QTest::newRow("no descriptor left") << int(RLIMIT_NOFILE) << EMFILE;
}

// Why a row of addStoreRefusalRows cannot run in this build, or null.
inline const char* storeRefusalCannotRun(int resource) {
#ifdef VELARIN_SANITIZED
    return resource == RLIMIT_NOFILE ? "The sanitizer's check of an object's type needs a free descriptor" : nullptr;
#else
    (void)resource;
    return nullptr;
#endif
}

// Runs scenario in a child of this process, where the program's own limits may
// be lowered for good, and returns what it said.
inline QString inChild(const std::function<QString()>& scenario) {
    int said[2];
    if (pipe(said) != 0) return QStringLiteral("no pipe");
    const pid_t child = fork();
    if (child == 0) {
        close(said[0]);
        const QByteArray text = scenario().toUtf8();
        const bool written = write(said[1], text.constData(), size_t(text.size())) == ssize_t(text.size());
        _exit(written ? 0 : 1);
    }
    close(said[1]);
    QByteArray text;
    char chunk[4096];
    for (ssize_t n; (n = read(said[0], chunk, sizeof chunk)) != 0;) {
        if (n > 0) text.append(chunk, n);
        else if (errno != EINTR) break;
    }
    close(said[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? QString::fromUtf8(text)
                                                          : QStringLiteral("the child ended with status %1").arg(status);
}

// Every store made so far, held: the next load needs a new one.
inline std::vector<PixelStore::Lease> holdEveryStore() {
    std::vector<PixelStore::Lease> held;
    for (int n = PixelStore::storeCount(); n > 0; --n) held.push_back(PixelStore::acquire());
    return held;
}

#endif  // SYSTEMLIMITS_H
