#include "decoderprocess.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares the process-handle calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "decoderprotocol.h"

namespace {

using namespace DecoderProtocol;

// The limits stand well above what valid files need: 30 s of wall time, about
// four times the slowest decode of a 6000 x 5000 picture measured (a 16-bit
// JPEG 2000), for a machine under load, CPU time the same as a backstop, and
// 2 GiB of address space, four times the largest peak; the README has the
// figures of every kind. A damaged header may ask for tens of gigabytes, a
// damaged stream may loop for ever.
constexpr DecoderProcess::Limits measuredLimits = {30000, uint64_t(2) << 30};

// How long a decoder that closed its end of the channel before its reply was
// whole may take to end by itself.
constexpr qint64 EndingMomentMs = 1000;

QString& programOverride() {
    static QString program;
    return program;
}

DecoderProcess::Limits& limitsOverride() {
    static DecoderProcess::Limits limits = {0, 0};
    return limits;
}

// Reads the decoder's records as they arrive; false once the reply cannot be
// well formed (a record too large, of an unknown type, before the hello or
// past the result).
class ReplyParser {
public:
    explicit ReplyParser(DecoderProcess::Reply& reply) : reply(reply) {}

    bool feed(const char* bytes, size_t count) {
        total += count;
        if (total > MaxReplyBytes) return false;
        buffer.append(bytes, count);
        size_t at = 0;
        while (buffer.size() - at >= HeaderBytes) {
            uint32_t length = 0;
            std::memcpy(&length, buffer.data() + at + 1, 4);
            if (length > MaxRecordBytes || resultSeen) return false;
            if (buffer.size() - at - HeaderBytes < length) break;
            if (!record(uint8_t(buffer[at]), buffer.data() + at + HeaderBytes, length)) return false;
            at += HeaderBytes + length;
        }
        buffer.erase(0, at);
        return true;
    }
    // The decoder program has run: its first record came.
    bool started() const { return helloSeen; }
    // A complete reply ends with its result and nothing after it.
    bool complete() const { return resultSeen && buffer.empty(); }
    // The size the header claimed, 0 x 0 until the decoder has told it.
    int32_t width() const { return announced.width; }
    int32_t height() const { return announced.height; }

private:
    bool record(uint8_t type, const char* payload, size_t length) {
        if (!helloSeen) return helloSeen = type == Hello && length == 0;
        PayloadReader read(payload, length);
        switch (type) {
        case Diagnostic:
            qDebug().noquote() << QString::fromUtf8(payload, qsizetype(length));
            return true;
        case Tag: {
            TagRecord tag;
            uint32_t model = 0;
            read.word(model);
            read.text(tag.key);
            read.text(tag.description);
            read.text(tag.value);
            tag.model = int32_t(model);
            reply.tags.push_back(std::move(tag));
            return read.finished();
        }
        case Size: {
            uint32_t width = 0, height = 0;
            read.word(width);
            read.word(height);
            if (announced.width != 0 || !imageSizeAccepted(width, height)) return false;
            announced = {int32_t(width), int32_t(height)};
            return read.finished();
        }
        case Result: {
            uint32_t words[5] = {};
            for (uint32_t& w : words) read.word(w);
            DecodeResult& r = reply.result;
            r.outcome = DecodeOutcome(int32_t(words[0]));
            r.fileFormat = int32_t(words[1]);
            r.width = int32_t(words[2]);
            r.height = int32_t(words[3]);
            r.pixelKind = int32_t(words[4]);
            resultSeen = true;
            return read.finished();
        }
        default:
            return false;
        }
    }

    DecoderProcess::Reply& reply;
    std::string buffer;
    size_t total = 0;
    bool helloSeen = false;
    bool resultSeen = false;
    struct {
        int32_t width = 0, height = 0;
    } announced;
};

// Runs the caller's work while the decoder works: at once again while the work
// goes on, else once every WaitStepMs; remembers a wish to stop.
class Waiter {
public:
    using Answer = DecoderProcess::WaitAnswer;
    explicit Waiter(const DecoderProcess::WhileWaiting& work) : work(work) { since.start(); }

    // How long the next look at the decoder may block, at most left.
    int timeout(qint64 left) const {
        const qint64 step = !work || answer == Answer::Stop ? left
                            : answer == Answer::Again       ? 0
                                                            : DecoderProcess::WaitStepMs - since.elapsed();
        return int(std::max<qint64>(0, std::min(step, left)));
    }
    void step(const ReplyParser& parser) {
        if (answer == Answer::Rest && since.elapsed() < DecoderProcess::WaitStepMs) return;
        ask(parser);
    }
    // Once more, whenever the last call was, after the decoder has ended.
    void finalLook(const ReplyParser& parser) { ask(parser); }
    bool stopped() const { return answer == Answer::Stop; }

private:
    void ask(const ReplyParser& parser) {
        if (!work || answer == Answer::Stop) return;
        answer = work(parser.width(), parser.height());
        since.restart();
    }

    const DecoderProcess::WhileWaiting& work;
    QElapsedTimer since;
    Answer answer = Answer::Again;
};

// A result the application can use: a known outcome and, for a loaded
// picture, a size and kind within the limits.
bool plausible(const DecodeResult& r) {
    switch (r.outcome) {
    case DecodeOutcome::Loaded:
        return imageSizeAccepted(r.width, r.height) && bytesPerPixel(r.pixelKind) != 0;
    case DecodeOutcome::FormatUnknown:
    case DecodeOutcome::Unsupported:
    case DecodeOutcome::SizeRefused:
    case DecodeOutcome::Failed:
        return true;
    }
    return false;
}

// How the decoder ended, as far as this process can tell.
struct Ending {
    enum Kind {
        Exited,     // with status
        Signalled,  // by signal status
        Unknown,    // reaped by someone else: its reply alone decides
    } kind = Unknown;
    int status = 0;
    uint64_t processorMs = 0;  // user and system time, once reaped here
    bool clean() const { return kind == Unknown || (kind == Exited && status == 0); }
};

// The decoder process, known by a process handle taken right after the spawn.
// Signals and waits go through the handle only: a number may be given to
// another process as soon as someone else (a SIGCHLD disposition of the
// process's own) has reaped the decoder, a handle never.
class DecoderChild {
public:
    DecoderChild() = default;
    DecoderChild(const DecoderChild&) = delete;
    DecoderChild& operator=(const DecoderChild&) = delete;
    ~DecoderChild() {
        if (handle >= 0) close(handle);
    }

    // Starts program with the store and the channel in their places; the
    // system's error number when it cannot.
    int start(const QByteArray& program, int storeFd, int channelFd);
    // Takes the handle of the started decoder; the system's error number when
    // there is none to be had.
    int takeHandle();
    // Without a handle: waits for the decoder, which ends by itself once its
    // channel is closed. Waiting by number reaps a child of this process only.
    void reapWithoutHandle() {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    int processId() const { return pid; }
    // The decoder still runs as this process's child, so its number is its own.
    bool running() const { return state() == Running; }
    // A decoder that has ended keeps the signal that ended it as its own.
    void kill() {
        if (send(SIGKILL)) killed = true;
    }
    // A decoder already ending by itself (its end of the channel closed before
    // its reply was whole: a signal of the system's, at a limit, may be on its
    // way to its end) gets up to timeoutMs for that end; a kill after it is not
    // counted as this process's, which would hide the signal that ended it.
    void letEnd(int timeoutMs) {
        struct pollfd exited = {handle, POLLIN, 0};
        if (handle >= 0 && timeoutMs > 0) poll(&exited, 1, timeoutMs);
        send(SIGKILL);
    }
    // Killed by this process while it ran, for the deadline or its reply.
    bool killedHere() const { return killed; }
    // Waits up to timeoutMs for the decoder's end; true once it has ended, with
    // the child reaped.
    bool ended(int timeoutMs, Ending& ending) {
        if (handle < 0) return true;  // gone before a handle could be taken
        struct pollfd exited = {handle, POLLIN, 0};
        if (timeoutMs > 0) poll(&exited, 1, timeoutMs);
        siginfo_t info = {};
        // The system call, unlike the library's waitid, also gives the reaped
        // child's usage: whether it was killed at its processor-time limit.
        struct rusage usage = {};
        if (syscall(SYS_waitid, P_PIDFD, handle, &info, WEXITED | WNOHANG, &usage) != 0)
            return errno != EINTR;  // ECHILD: reaped by someone else
        if (info.si_pid == 0) return false;
        ending.kind = info.si_code == CLD_EXITED ? Ending::Exited : Ending::Signalled;
        ending.status = info.si_status;
        ending.processorMs = uint64_t(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                             uint64_t(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
        return true;
    }

private:
    enum State { Running, Ended, NotAChild };
    // Looks without reaping; a handle of a process that is no child of this
    // one (reaped by someone else) tells NotAChild.
    State state() const {
        siginfo_t info = {};
        if (handle < 0 || waitid(idtype_t(P_PIDFD), id_t(handle), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return NotAChild;
        return info.si_pid == 0 ? Running : Ended;
    }
    bool send(int signalNumber) {
        return handle >= 0 && state() == Running && pidfd_send_signal(handle, signalNumber, nullptr, 0) == 0;
    }

    pid_t pid = -1;
    int handle = -1;
    bool killed = false;
};

// The decoder starts without a job: its limits are set from here, once it has
// said hello, before it reads a byte of the file. Spawning shares no page
// tables with this process (fork would copy them and leave every page of the
// heap to fault again on its next write).
int DecoderChild::start(const QByteArray& program, int storeFd, int channelFd) {
    // Sources out of the way of the numbers they are moved to; a limit of
    // descriptors below those numbers leaves none to have (EINVAL).
    const int store = fcntl(storeFd, F_DUPFD_CLOEXEC, ChannelFd + 1);
    const int channel = store < 0 ? -1 : fcntl(channelFd, F_DUPFD_CLOEXEC, ChannelFd + 1);
    int error = channel >= 0 ? 0 : errno == EINVAL ? EMFILE : errno;
    if (error == 0) {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_adddup2(&actions, store, StoreFd);
        posix_spawn_file_actions_adddup2(&actions, channel, ChannelFd);
        posix_spawn_file_actions_addclosefrom_np(&actions, ChannelFd + 1);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char* argv[] = {const_cast<char*>(program.constData()), nullptr};
        error = posix_spawn(&pid, program.constData(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    if (store >= 0) close(store);
    if (channel >= 0) close(channel);
    if (error != 0) {
        pid = -1;
        return error;
    }
    return 0;
}

int DecoderChild::takeHandle() {
    handle = pidfd_open(pid, 0);
    if (handle < 0) return errno == ESRCH ? 0 : errno;  // ESRCH: gone and reaped already
    // Reaped by someone else before the handle was taken, its number perhaps
    // given to another process since: this handle is not the decoder's.
    if (state() == NotAChild) {
        close(handle);
        handle = -1;
    }
    return 0;
}

// The budget, or what this program runs under where that is lower: the
// decoder never gets more than its user allowed, and a limit only lowered is
// one any process may set.
struct rlimit withinOwn(int resource, rlim_t soft, rlim_t hard) {
    struct rlimit own = {RLIM_INFINITY, RLIM_INFINITY};
    getrlimit(resource, &own);
    return {std::min(soft, own.rlim_cur), std::min(hard, own.rlim_max)};
}

// The budget's processor time in seconds, a backstop past the wall clock's:
// soft, and one more hard.
struct rlimit processorBudget(const DecoderProcess::Limits& limits) {
    const rlim_t seconds = rlim_t(limits.timeLimitMs / 1000 + 2);
    return {seconds, seconds + 1};
}

// 0, or the system's error number for a limit it would not set; processor
// becomes the processor-time limit set.
int applyLimits(pid_t pid, const DecoderProcess::Limits& limits, struct rlimit& processor) {
    const rlim_t addressSpace = rlim_t(limits.addressSpaceBytes);
    const struct rlimit budget = processorBudget(limits);
    processor = withinOwn(RLIMIT_CPU, budget.rlim_cur, budget.rlim_max);
    const struct rlimit space = withinOwn(RLIMIT_AS, addressSpace, addressSpace), noCore = {0, 0};
    const bool set = prlimit(pid, RLIMIT_AS, &space, nullptr) == 0 &&
                     prlimit(pid, RLIMIT_CPU, &processor, nullptr) == 0 &&
                     prlimit(pid, RLIMIT_CORE, &noCore, nullptr) == 0;
    return set ? 0 : errno;
}

// Killed by someone else at its hard limit: the processor time the system
// reports for it falls short of the limit it enforced by some tens of
// milliseconds, on many threads; a kill far below it was another's.
bool spentTheLimit(uint64_t processorMs, rlim_t limitSeconds) {
    return processorMs * 10 >= uint64_t(limitSeconds) * 1000 * 9;
}

// Whether a limit of the user's own ended the decoder, and which: one it was
// given as lower than the budget's (processor), or inherited where the budget
// sets none (file size). An end at the budget, or at a limit of the user's no
// lower than the budget's soft one, is the file's.
bool endedByUserLimit(const Ending& ending, bool killedHere, const DecoderProcess::Limits& limits,
                      const struct rlimit& processor, rlim_t fileSize, DecoderProcess::Reply& reply) {
    using UserLimit = DecoderProcess::Reply::UserLimit;
    const auto stoppedBy = [&reply](UserLimit limit, rlim_t value) {
        reply.outcome = DecoderProcess::Reply::Outcome::StoppedByUserLimit;
        reply.userLimit = limit;
        reply.userLimitValue = uint64_t(value);
        return true;
    };
    if (ending.kind != Ending::Signalled) return false;
    const rlim_t budgetSeconds = processorBudget(limits).rlim_cur;
    switch (ending.status) {
    case SIGXCPU:  // at the soft limit
        return processor.rlim_cur < budgetSeconds && stoppedBy(UserLimit::ProcessorTime, processor.rlim_cur);
    case SIGKILL:  // at the hard limit; else here (the deadline, a bad reply) or by another
        return !killedHere && processor.rlim_max < budgetSeconds &&
               spentTheLimit(ending.processorMs, processor.rlim_max) &&
               stoppedBy(UserLimit::ProcessorTime, processor.rlim_max);
    case SIGXFSZ:  // a write into the store past the limit
        return fileSize != RLIM_INFINITY && stoppedBy(UserLimit::FileSize, fileSize);
    default:
        return false;
    }
}

// A start failed because the system refused a new process, a descriptor or
// memory: no fault of the decoder program.
bool systemRefused(int error) {
    return error == EMFILE || error == ENFILE || error == EAGAIN || error == ENOMEM;
}

// The job: the path's length and bytes. No SIGPIPE if the decoder is gone.
bool sendJob(int channelFd, const QByteArray& path) {
    std::string job;
    putWord(job, uint32_t(path.size()));
    job.append(path.constData(), size_t(path.size()));
    return send(channelFd, job.data(), job.size(), MSG_NOSIGNAL) == ssize_t(job.size());
}

// Waits for the decoder's end until the deadline, then kills it; the child is
// reaped either way, and the caller's work goes on meanwhile.
Ending reap(DecoderChild& child, const QElapsedTimer& clock, int timeLimitMs, Waiter& waiter,
            const ReplyParser& parser) {
    Ending ending;
    for (;;) {
        const qint64 left = timeLimitMs - clock.elapsed();
        if (child.ended(left > 0 ? waiter.timeout(left) : 0, ending)) return ending;
        if (left <= 0 || waiter.stopped()) break;
        waiter.step(parser);
        if (waiter.stopped()) break;
    }
    child.kill();
    while (!child.ended(1000, ending)) {
    }
    return ending;
}

// Why a decoder that was run sent not even its first record.
QString silentEnding(const Ending& ending) {
    switch (ending.kind) {
    case Ending::Exited:
        return QStringLiteral("it ended before it could run, with exit status %1").arg(ending.status);
    case Ending::Signalled:
        return ending.status == SIGKILL ? QStringLiteral("it did not answer")
                                        : QStringLiteral("it was stopped by signal %1 before it could run")
                                              .arg(ending.status);
    case Ending::Unknown:
        break;
    }
    return QStringLiteral("it ended before it could run");
}

}  // namespace

DecoderProcess::Limits DecoderProcess::defaultLimits() { return measuredLimits; }

QString DecoderProcess::defaultProgram() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/velarin-decoder");
}

QString DecoderProcess::program() { return programOverride().isEmpty() ? defaultProgram() : programOverride(); }

void DecoderProcess::setProgram(const QString& program) { programOverride() = program; }

void DecoderProcess::setLimits(const Limits& limits) { limitsOverride() = limits; }

DecoderProcess::Reply DecoderProcess::decode(const QByteArray& path, int storeFd, const WhileWaiting& whileWaiting) {
    Reply reply;
    Limits limits = defaultLimits();
    if (limitsOverride().timeLimitMs > 0) limits.timeLimitMs = limitsOverride().timeLimitMs;
    if (limitsOverride().addressSpaceBytes > 0) limits.addressSpaceBytes = limitsOverride().addressSpaceBytes;
    const QString executable = program();
    const auto notTried = [&](Reply::Outcome outcome, Reply::Refusal refused, int error, const QString& why) {
        reply.outcome = outcome;
        reply.refused = refused;
        reply.startError = error;
        reply.startFailure = why;
        reply.tags.clear();
        qDebug().noquote() << (reply.refused == Reply::Refusal::Limits ? "The decoder's limits cannot be set:"
                                                                       : "The decoder cannot be started:")
                           << executable + ":" << why;
        return reply;
    };
    // Why a start failed: the system's refusal, or the program's fault.
    const auto startFailed = [&](int error) {
        return notTried(systemRefused(error) ? Reply::Outcome::Refused : Reply::Outcome::CouldNotStart,
                        Reply::Refusal::Process, error, QString::fromLocal8Bit(std::strerror(error)));
    };

    if (size_t(path.size()) > MaxPathBytes) return reply;  // no file of this name can be opened
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return startFailed(errno);
    QElapsedTimer clock;
    clock.start();
    // The decoder inherits the file-size limit; its processor time is set below.
    struct rlimit fileSize = {RLIM_INFINITY, RLIM_INFINITY};
    getrlimit(RLIMIT_FSIZE, &fileSize);
    struct rlimit processor = {RLIM_INFINITY, RLIM_INFINITY};
    DecoderChild child;
    const int spawnError = child.start(QFile::encodeName(executable), storeFd, channel[1]);
    close(channel[1]);
    const int handleError = spawnError != 0 ? 0 : child.takeHandle();
    if (spawnError != 0 || handleError != 0) {
        close(channel[0]);
        if (handleError != 0) child.reapWithoutHandle();
        return startFailed(spawnError != 0 ? spawnError : handleError);
    }
    ReplyParser parser(reply);
    Waiter waiter(whileWaiting);
    bool wellFormed = true, jobSent = false, cutShort = false;
    int limitsError = 0;
    char chunk[65536];
    while (!waiter.stopped()) {
        // What the decoder sent in time is read even when the caller's work
        // has run past the deadline: the deadline is the decoder's.
        const qint64 left = limits.timeLimitMs - clock.elapsed();
        struct pollfd readable = {channel[0], POLLIN, 0};
        const int ready = poll(&readable, 1, left > 0 ? waiter.timeout(left) : 0);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            const ssize_t n = read(channel[0], chunk, sizeof chunk);
            if (n == 0) cutShort = !parser.complete();
            if (n == 0 || (n < 0 && errno != EINTR)) break;
            if (n > 0 && !parser.feed(chunk, size_t(n))) {
                wellFormed = false;
                break;
            }
        } else if (left <= 0) {
            break;
        }
        // The decoder runs and waits for its job: its number is its own.
        if (!jobSent && parser.started()) {
            const bool running = child.running();
            if (running) limitsError = applyLimits(child.processId(), limits, processor);
            jobSent = running && limitsError == 0 && sendJob(channel[0], path);
            if (!jobSent) {
                wellFormed = false;
                break;
            }
        }
        if (left > 0) waiter.step(parser);
    }
    close(channel[0]);
    // A reply malformed, or one not wanted any more, ends the decoder at once; one
    // cut short by the decoder's end of the channel, after a moment.
    if (waiter.stopped() || !wellFormed)
        child.kill();
    else if (cutShort)
        child.letEnd(int(std::clamp<qint64>(limits.timeLimitMs - clock.elapsed(), 0, EndingMomentMs)));
    else if (!parser.complete())
        child.kill();
    const Ending ending = reap(child, clock, limits.timeLimitMs, waiter, parser);
    waiter.finalLook(parser);
    if (waiter.stopped()) {
        reply.tags.clear();
        return reply;
    }
    if (!parser.started())
        return notTried(Reply::Outcome::CouldNotStart, Reply::Refusal::Process, 0, silentEnding(ending));
    // ESRCH: the decoder ended after its hello, on its own.
    if (limitsError != 0 && limitsError != ESRCH)
        return notTried(Reply::Outcome::Refused, Reply::Refusal::Limits, limitsError,
                        QString::fromLocal8Bit(std::strerror(limitsError)));
    if (ending.clean() && wellFormed && parser.complete() && plausible(reply.result)) {
        reply.outcome = Reply::Outcome::Completed;
        return reply;
    }
    reply.tags.clear();
    endedByUserLimit(ending, child.killedHere(), limits, processor, fileSize.rlim_cur, reply);
    return reply;
}
