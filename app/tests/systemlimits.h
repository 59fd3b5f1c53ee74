// The system's own limits, lowered for a span of a test, as a user's limits
// or a crowded machine would leave them.
#ifndef SYSTEMLIMITS_H
#define SYSTEMLIMITS_H

#include <QByteArray>
#include <QFile>
#include <QTest>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Lowers the soft limit of a resource while it lives; the hard limit stays, so
// the old soft limit can come back.
class LoweredLimit {
public:
    LoweredLimit(__rlimit_resource_t resource, rlim_t soft) : resource(resource) {
        getrlimit(resource, &previous);
        struct rlimit lowered = previous;
        lowered.rlim_cur = std::min(soft, previous.rlim_cur);
        setrlimit(resource, &lowered);
    }
    ~LoweredLimit() { setrlimit(resource, &previous); }
    LoweredLimit(const LoweredLimit&) = delete;
    LoweredLimit& operator=(const LoweredLimit&) = delete;

    // No room for a new pixel store: too little address space left, or no
    // descriptor (RLIMIT_AS or RLIMIT_NOFILE).
    static LoweredLimit leavingNoStore(int resource) {
        return resource == RLIMIT_AS ? LoweredLimit(RLIMIT_AS, addressSpaceInUse() + (rlim_t(128) << 20))
                                     : LoweredLimit(RLIMIT_NOFILE, rlim_t(lowestFreeDescriptor()));
    }

private:
    __rlimit_resource_t resource;
    struct rlimit previous = {};
};

// The two ways the system refuses a new pixel store, as test rows: the
// resource left without room, and the system's error number.
inline void addStoreRefusalRows() {
    QTest::addColumn<int>("resource");
    QTest::addColumn<int>("error");
    QTest::newRow("no address space left") << int(RLIMIT_AS) << ENOMEM;
    QTest::newRow("no descriptor left") << int(RLIMIT_NOFILE) << EMFILE;
}

// Why a row of addStoreRefusalRows cannot run in this build, or null.
inline const char* storeRefusalCannotRun(int resource) {
#ifdef VELARIN_SANITIZED
    return resource == RLIMIT_AS ? "The address-space limit stops the sanitizer's own reservations first"
                                 : "The sanitizer's check of an object's type needs a free descriptor";
#else
    (void)resource;
    return nullptr;
#endif
}

// Every store made so far, held: the next load needs a new one.
inline std::vector<PixelStore::Lease> holdEveryStore() {
    std::vector<PixelStore::Lease> held;
    for (int n = PixelStore::storeCount(); n > 0; --n) held.push_back(PixelStore::acquire());
    return held;
}

#endif  // SYSTEMLIMITS_H
