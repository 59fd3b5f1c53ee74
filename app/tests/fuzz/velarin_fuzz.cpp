// Fuzzes the road a picture file takes through the program: the window's
// loadFile (detection, header probe, decoding, conversion, input histogram,
// metadata, analysis, render), then the compression switched on for a second
// render. Seeds of every format FreeImage reads are mutated (bit flips, bytes
// set, truncation, header fields at extreme values, damaged signatures, cut or
// repeated ranges, foreign suffixes) and each file goes through the road in a
// worker process that the harness watches: a crash, a file over its time or an
// allocation beyond the worker's address-space limit is a failure naming the
// file, which is kept.
//
//   velarin_fuzz [--seed N] [--count N] [--seconds S] [--jobs N] [--file-seconds S]
//                [--memory-mib N] [--keep DIR]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decoderprocess.h"
#include "drcwidget.h"
#include "hostilefiles.h"
#include "viewertestkit.h"

namespace {

struct Options {
    uint64_t seed = 1;
    long count = 100000;
    double seconds = 60;
    int jobs = 0;
    double fileSeconds = 20;
    long memoryMiB = 2048;
    QString keep = QStringLiteral("fuzz-failures");
};

constexpr int ProtocolFd = 3;  // the worker's line of "done" reports to the harness

// ---- Worker -----------------------------------------------------------------------

// Reads one file name a line from standard input; after each file reports the
// milliseconds it took, the peak resident memory while it ran, and the largest
// peak of any process it started (a decoder process, where the window starts one).
constexpr int DecoderSeconds = 8;

int runWorker(int argc, char** argv, long memoryMiB) {
    QApplication app(argc, argv);
    testkit::Environment env;
    env.install();
    ImageViewer viewer;
    // A decoder that runs on is stopped by the window, as in the program, within a limit
    // well inside the harness's own per file (20 s by default): such a file ends in the
    // warning, and only a road that hangs past it is a failure.
    DecoderProcess::setLimits({DecoderSeconds * 1000, 0});
    // The window and the engine's work memory are in place: what a file may add is capped.
    // The hard limit stays, so that a decoder process the window starts can set its own.
    rlimit cap;
    if (getrlimit(RLIMIT_AS, &cap) != 0) return 2;
    cap.rlim_cur = rlim_t(hostile::statusKiB("VmSize:")) * 1024 + rlim_t(memoryMiB) * 1024 * 1024;
    if (setrlimit(RLIMIT_AS, &cap) != 0) return 2;
    FILE* protocol = fdopen(ProtocolFd, "w");
    if (!protocol) return 2;
    char line[4096];
    while (std::fgets(line, sizeof line, stdin)) {
        line[std::strcspn(line, "\n")] = 0;
        env.reset();
        hostile::resetPeakResident();
        QElapsedTimer timer;
        timer.start();
        if (viewer.loadFile(QString::fromLocal8Bit(line))) {
            if (DRCWidget* drc = testkit::dockWidget<DRCWidget>(viewer)) drc->switchButton()->click();
        }
        QCoreApplication::processEvents();
        std::fprintf(protocol, "done %lld %ld %ld\n", timer.elapsed(), hostile::statusKiB("VmHWM:"),
                     hostile::largestChildKiB());
        std::fflush(protocol);
    }
    return 0;
}

// ---- Seeds and mutations -----------------------------------------------------------

struct SeedFile {
    QString label;
    QString suffix;
    QByteArray bytes;
};

QString suffixOf(FREE_IMAGE_FORMAT fif) {
    return QString::fromLatin1(FreeImage_GetFIFExtensionList(fif)).section(QLatin1Char(','), 0, 0);
}

// Files FreeImage writes, the read-only formats built as bytes, and the files
// that once crashed or froze the program.
std::vector<SeedFile> makeSeeds() {
    std::vector<SeedFile> seeds;
    for (const hostile::WrittenKind& kind : hostile::writtenKinds()) {
        const QByteArray bytes = hostile::writtenFile(kind);
        if (!bytes.isEmpty()) seeds.push_back({QString::fromLatin1(kind.label), suffixOf(kind.fif), bytes});
    }
    for (const hostile::Seed& seed : hostile::readOnlySeeds())
        seeds.push_back({seed.name, QFileInfo(seed.name).suffix(), seed.bytes});
    seeds.push_back({"jxr container", "jxr", hostile::jxrContainer(20, 12)});
    for (const hostile::HostileFile& file : hostile::programHostileFiles() + hostile::pixelDataHostileFiles())
        seeds.push_back({QString::fromLatin1(file.label), QFileInfo(file.name).suffix(), file.bytes});
    return seeds;
}

// Suffixes that make FreeImage pick a loader by the name when the content is
// not recognised, the loops of PICT and XBM and the JPEG decoder among them.
const char* const ForeignSuffixes[] = {"pict", "pct", "jpg", "xbm", "tga", "g3", "koa", "cut", "pcd",
                                       "wbmp", "sgi", "ras", "pcx", "iff", "dds", "psd", "exr", "raw"};

struct Mutant {
    QByteArray bytes;
    QString suffix;
    QString how;
};

Mutant mutate(const SeedFile& seed, std::mt19937_64& random) {
    auto below = [&random](uint64_t n) { return n ? random() % n : 0; };
    QByteArray bytes = seed.bytes;
    // Header bytes, where the fields that steer a decoder lie, half the time.
    auto position = [&]() -> int {
        if (bytes.isEmpty()) return 0;
        return int(below(2) ? below(std::min<int>(bytes.size(), 96)) : below(bytes.size()));
    };
    static const uint64_t extremes[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 40000, 6001, 5001,
                                        0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0x01000000, 33554431};
    QStringList how;
    const int steps = 1 + int(below(3));
    for (int step = 0; step < steps && !bytes.isEmpty(); ++step) {
        switch (below(7)) {
        case 0: {
            const int flips = 1 + int(below(8));
            for (int i = 0; i < flips; ++i) {
                const int at = position();
                bytes[at] = char(bytes[at] ^ (1 << below(8)));
            }
            how << QStringLiteral("%1 bit flips").arg(flips);
            break;
        }
        case 1: {
            static const char values[] = {0, char(0xFF), 0x7F, char(0x80), 1};
            const int at = position();
            bytes[at] = below(3) ? values[below(5)] : char(below(256));
            how << QStringLiteral("byte %1 set").arg(at);
            break;
        }
        case 2: {
            const int size = int(below(2) ? below(std::min<int>(bytes.size(), 300)) : below(bytes.size()));
            bytes.truncate(size);
            how << QStringLiteral("cut to %1").arg(size);
            break;
        }
        case 3: {
            const int width = below(2) ? 2 : 4;
            const int at = std::max(0, std::min(position(), int(bytes.size()) - width));
            const uint64_t value = extremes[below(std::size(extremes))];
            const bool bigEndian = below(2);
            for (int i = 0; i < width && at + i < bytes.size(); ++i)
                bytes[at + i] = char(value >> (8 * (bigEndian ? width - 1 - i : i)));
            how << QStringLiteral("field at %1 set to %2").arg(at).arg(value);
            break;
        }
        case 4: {
            const int at = int(below(std::min<int>(bytes.size(), 4)));
            bytes[at] = char(bytes[at] + 1 + below(255));
            how << QStringLiteral("signature byte %1 damaged").arg(at);
            break;
        }
        case 5: {
            const int at = position(), length = int(1 + below(64));
            if (below(2)) {
                bytes.remove(at, length);
                how << QStringLiteral("%1 bytes cut at %2").arg(length).arg(at);
            } else {
                bytes.insert(at, bytes.mid(at, length));
                how << QStringLiteral("%1 bytes repeated at %2").arg(length).arg(at);
            }
            break;
        }
        default: {
            const int at = position();
            const int count = std::min<int>(int(1 + below(16)), int(bytes.size()) - at);
            for (int i = 0; i < count; ++i) bytes[at + i] = char(below(256));
            how << QStringLiteral("%1 random bytes at %2").arg(count).arg(at);
            break;
        }
        }
    }
    QString suffix = seed.suffix;
    if (below(5) == 0) {
        suffix = QString::fromLatin1(ForeignSuffixes[below(std::size(ForeignSuffixes))]);
        how << QStringLiteral("named .%1").arg(suffix);
    }
    return {bytes, suffix, how.join(QStringLiteral(", "))};
}

// ---- Harness ------------------------------------------------------------------------

struct Worker {
    pid_t pid = -1;
    int input = -1;   // the worker's standard input
    int reports = -1;  // its protocol line
    bool busy = false;
    QString file, what;
    QElapsedTimer started;
    std::string pending;
};

bool spawn(Worker& worker, const char* program, long memoryMiB) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], ProtocolFd);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        for (int fd : {in[0], in[1], out[0], out[1], null})
            if (fd > ProtocolFd) close(fd);
        const std::string memory = std::to_string(memoryMiB);
        execl(program, program, "--worker", memory.c_str(), "-platform", "offscreen", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    fcntl(in[1], F_SETFD, FD_CLOEXEC);
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    worker = Worker();
    worker.pid = pid;
    worker.input = in[1];
    worker.reports = out[0];
    return true;
}

void retire(Worker& worker) {
    if (worker.input >= 0) close(worker.input);
    if (worker.reports >= 0) close(worker.reports);
    worker.input = worker.reports = -1;
}

QString exitText(int status) {
    if (WIFSIGNALED(status)) return QStringLiteral("killed by signal %1 (%2)").arg(WTERMSIG(status)).arg(strsignal(WTERMSIG(status)));
    return QStringLiteral("exit status %1").arg(WEXITSTATUS(status));
}

int runHarness(const char* program, const Options& options) {
    signal(SIGPIPE, SIG_IGN);
    FreeImage_Initialise(FALSE);
    const std::vector<SeedFile> seeds = makeSeeds();
    QDir().mkpath(options.keep);
    const QString work = QDir(options.keep).filePath(QStringLiteral("work"));
    QDir(work).removeRecursively();
    QDir().mkpath(work);
    QFile log(QDir(options.keep).filePath(QStringLiteral("fuzz.log")));
    if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 2;

    const int jobs = options.jobs > 0 ? options.jobs : std::max(1, std::min(4, QThread::idealThreadCount() / 2));
    std::vector<Worker> workers(static_cast<size_t>(jobs));
    for (Worker& worker : workers)
        if (!spawn(worker, program, options.memoryMiB)) return 2;

    QElapsedTimer clock;
    clock.start();
    long next = 0, tried = 0, worstMs = 0, peakKiB = 0, childKiB = 0;
    QString worstFile, peakFile, childFile;
    QStringList failures;
    auto finish = [&](Worker& worker, const QString& failure) {
        if (!failure.isEmpty()) {
            const QString kept = QDir(options.keep).filePath(QFileInfo(worker.file).fileName());
            QFile::remove(kept);
            QFile::rename(worker.file, kept);
            failures << QStringLiteral("%1: %2 (%3)").arg(kept, failure, worker.what);
            log.write(QStringLiteral("FAIL %1: %2\n").arg(kept, failure).toLocal8Bit());
            log.flush();
        } else {
            QFile::remove(worker.file);
        }
        worker.busy = false;
        ++tried;
    };
    auto replace = [&](Worker& worker, const QString& failure) {
        kill(worker.pid, SIGKILL);
        int status = 0;
        waitpid(worker.pid, &status, 0);
        retire(worker);
        finish(worker, failure.isEmpty() ? exitText(status) : failure);
        spawn(worker, program, options.memoryMiB);
    };

    std::mt19937_64 random(options.seed);
    while (true) {
        const bool more = next < options.count && clock.elapsed() < options.seconds * 1000;
        bool anyBusy = false;
        for (Worker& worker : workers) {
            if (!worker.busy && more && next < options.count) {
                const long index = next++;
                const SeedFile& seed = seeds[size_t(random() % seeds.size())];
                const Mutant mutant = mutate(seed, random);
                worker.file = QDir(work).filePath(QStringLiteral("%1.%2").arg(index).arg(mutant.suffix));
                worker.what = QStringLiteral("seed %1: %2").arg(seed.label, mutant.how);
                QFile file(worker.file);
                if (!file.open(QIODevice::WriteOnly)) return 2;
                file.write(mutant.bytes);
                file.close();
                log.write(QStringLiteral("try %1 (%2)\n").arg(worker.file, worker.what).toLocal8Bit());
                log.flush();
                const QByteArray line = QFile::encodeName(QFileInfo(worker.file).absoluteFilePath()) + '\n';
                worker.busy = true;
                worker.started.restart();
                if (write(worker.input, line.constData(), size_t(line.size())) != line.size()) {
                    replace(worker, QString());
                    continue;
                }
            }
            anyBusy |= worker.busy;
        }
        if (!anyBusy && !more) break;
        std::vector<pollfd> fds;
        for (const Worker& worker : workers) fds.push_back({worker.reports, POLLIN, 0});
        poll(fds.data(), nfds_t(fds.size()), 50);
        for (size_t w = 0; w < workers.size(); ++w) {
            Worker& worker = workers[w];
            if (!worker.busy) continue;
            if (fds[w].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[512];
                const ssize_t got = read(worker.reports, buffer, sizeof buffer);
                if (got <= 0) {
                    replace(worker, QString());
                    continue;
                }
                worker.pending.append(buffer, size_t(got));
                const size_t end = worker.pending.find('\n');
                if (end == std::string::npos) continue;
                long ms = 0, kib = 0, child = 0;
                std::sscanf(worker.pending.c_str(), "done %ld %ld %ld", &ms, &kib, &child);
                worker.pending.erase(0, end + 1);
                if (ms > worstMs) worstMs = ms, worstFile = worker.what;
                if (kib > peakKiB) peakKiB = kib, peakFile = worker.what;
                if (child > childKiB) childKiB = child, childFile = worker.what;
                finish(worker, QString());
            } else if (worker.started.elapsed() > options.fileSeconds * 1000) {
                replace(worker, QStringLiteral("no answer after %1 s").arg(options.fileSeconds));
            }
        }
    }
    for (Worker& worker : workers) {
        retire(worker);
        int status = 0;
        waitpid(worker.pid, &status, 0);
    }
    std::printf("seed %llu: %ld files from %zu seeds in %.1f s with %d workers\n",
                static_cast<unsigned long long>(options.seed), tried, seeds.size(), clock.elapsed() / 1000.0, jobs);
    std::printf("slowest file: %ld ms (%s)\n", worstMs, qPrintable(worstFile));
    std::printf("largest peak resident memory of a worker during one file: %ld MiB (%s)\n", peakKiB / 1024,
                qPrintable(peakFile));
    if (childKiB > 0)
        std::printf("largest peak resident memory of a decoder process: %ld MiB (%s)\n", childKiB / 1024,
                    qPrintable(childFile));
    for (const QString& failure : failures) std::printf("FAILED %s\n", qPrintable(failure));
    std::printf("%lld failures; log in %s\n", static_cast<long long>(failures.size()), qPrintable(log.fileName()));
    QDir(work).removeRecursively();
    return failures.isEmpty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--worker") == 0) return runWorker(argc, argv, std::atol(argv[2]));
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray name = argv[i], value = argv[i + 1];
        if (name == "--seed") options.seed = value.toULongLong();
        else if (name == "--count") options.count = value.toLong();
        else if (name == "--seconds") options.seconds = value.toDouble();
        else if (name == "--jobs") options.jobs = value.toInt();
        else if (name == "--file-seconds") options.fileSeconds = value.toDouble();
        else if (name == "--memory-mib") options.memoryMiB = value.toLong();
        else if (name == "--keep") options.keep = QString::fromLocal8Bit(value);
        else return std::fprintf(stderr, "unknown option %s\n", argv[i]), 2;
    }
    return runHarness("/proc/self/exe", options);
}
