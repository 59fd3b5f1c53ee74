#include "decoderprocess.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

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

QString& programOverride() {
    static QString program;
    return program;
}

DecoderProcess::Limits& limitsOverride() {
    static DecoderProcess::Limits limits = {0, 0};
    return limits;
}

// Reads the decoder's records as they arrive; false once the reply cannot be
// well formed (a record too large, of an unknown type, or past the result).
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
    // A complete reply ends with its result and nothing after it.
    bool complete() const { return resultSeen && buffer.empty(); }
    bool empty() const { return total == 0; }
    // The size the header claimed, 0 x 0 until the decoder has told it.
    int32_t width() const { return announced.width; }
    int32_t height() const { return announced.height; }

private:
    bool record(uint8_t type, const char* payload, size_t length) {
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
    bool resultSeen = false;
    struct {
        int32_t width = 0, height = 0;
    } announced;
};

// Runs the caller's work while the decoder works: at once again while the work
// goes on, else once every WaitStepMs.
class Waiter {
public:
    explicit Waiter(const DecoderProcess::WhileWaiting& work) : work(work) { since.start(); }

    // How long the next look at the decoder may block, at most left.
    int timeout(qint64 left) const {
        const qint64 step = !work ? left : busy ? 0 : DecoderProcess::WaitStepMs - since.elapsed();
        return int(std::max<qint64>(0, std::min(step, left)));
    }
    void step(const ReplyParser& parser) {
        if (!work || (!busy && since.elapsed() < DecoderProcess::WaitStepMs)) return;
        busy = work(parser.width(), parser.height());
        since.restart();
    }
    // Between looks at an ending decoder: the work, or a millisecond's sleep.
    void pause(const ReplyParser& parser) {
        step(parser);
        if (!busy) usleep(1000);
    }

private:
    const DecoderProcess::WhileWaiting& work;
    QElapsedTimer since;
    bool busy = true;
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

// The decoder starts without a job: its limits are set from here before it
// reads a byte of the file. Spawning shares no page tables with this process
// (fork would copy them and leave every page of the heap to fault again on its
// next write).
pid_t spawnDecoder(const QByteArray& program, int storeFd, int channelFd, int& error) {
    // Sources out of the way of the numbers they are moved to.
    const int store = fcntl(storeFd, F_DUPFD_CLOEXEC, 10);
    const int channel = fcntl(channelFd, F_DUPFD_CLOEXEC, 10);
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
    pid_t pid = -1;
    error = store < 0 || channel < 0 ? errno
                                     : posix_spawn(&pid, program.constData(), &actions, &attributes, argv, environ);
    if (error != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (store >= 0) close(store);
    if (channel >= 0) close(channel);
    return pid;
}

bool applyLimits(pid_t pid, const DecoderProcess::Limits& limits) {
    const rlim_t cpuSeconds = rlim_t(limits.timeLimitMs / 1000 + 2);
    const struct rlimit addressSpace = {rlim_t(limits.addressSpaceBytes), rlim_t(limits.addressSpaceBytes)};
    const struct rlimit cpu = {cpuSeconds, cpuSeconds + 1};
    const struct rlimit noCore = {0, 0};
    return prlimit(pid, RLIMIT_AS, &addressSpace, nullptr) == 0 && prlimit(pid, RLIMIT_CPU, &cpu, nullptr) == 0 &&
           prlimit(pid, RLIMIT_CORE, &noCore, nullptr) == 0;
}

// The job: the path's length and bytes. No SIGPIPE if the decoder is gone.
bool sendJob(int channelFd, const QByteArray& path) {
    std::string job;
    putWord(job, uint32_t(path.size()));
    job.append(path.constData(), size_t(path.size()));
    return send(channelFd, job.data(), job.size(), MSG_NOSIGNAL) == ssize_t(job.size());
}

// How the decoder ended, as far as this process can tell.
enum class Ending {
    Clean,    // exit status 0
    Failed,   // another status, a signal, or killed here past the deadline
    NotRun,   // exit status 127: executed, but it could not run (a library missing)
    Unknown,  // reaped by someone else: its reply alone decides
};

// Waits for the child until the deadline, then kills it; the child is reaped
// either way. A SIGCHLD disposition of the process's own (ignored, or a handler
// that waits for any child) may have reaped it already.
Ending reap(pid_t pid, const QElapsedTimer& clock, int timeLimitMs, const std::function<void()>& pause) {
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno == ECHILD) return Ending::Unknown;
        if (done < 0 && errno != EINTR) return Ending::Failed;
        if (clock.elapsed() > timeLimitMs) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return Ending::Failed;
        }
        pause();
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ending::Clean;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return Ending::NotRun;
    return Ending::Failed;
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
    const QByteArray executable = QFile::encodeName(program());

    int channel[2];
    if (size_t(path.size()) > MaxPathBytes || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        reply.started = true;  // the decoder is not to blame
        return reply;
    }
    QElapsedTimer clock;
    clock.start();
    int spawnError = 0;
    const pid_t pid = spawnDecoder(executable, storeFd, channel[1], spawnError);
    close(channel[1]);
    if (pid < 0) {
        close(channel[0]);
        qDebug().noquote() << "The decoder cannot be started:" << QFile::decodeName(executable) + ":"
                           << QString::fromLocal8Bit(std::strerror(spawnError));
        return reply;
    }
    bool wellFormed = applyLimits(pid, limits) && sendJob(channel[0], path);
    ReplyParser parser(reply);
    Waiter waiter(whileWaiting);
    char chunk[65536];
    while (wellFormed) {
        const qint64 left = limits.timeLimitMs - clock.elapsed();
        if (left <= 0) break;
        struct pollfd readable = {channel[0], POLLIN, 0};
        const int ready = poll(&readable, 1, waiter.timeout(left));
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            const ssize_t n = read(channel[0], chunk, sizeof chunk);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
            if (n > 0 && !parser.feed(chunk, size_t(n))) {
                wellFormed = false;
                break;
            }
        }
        waiter.step(parser);
    }
    close(channel[0]);
    // A reply cut short or malformed ends the decoder at once.
    if (!wellFormed || !parser.complete()) kill(pid, SIGKILL);
    const Ending ending = reap(pid, clock, limits.timeLimitMs, [&] { waiter.pause(parser); });
    reply.started = !(ending == Ending::NotRun && parser.empty());
    if (!reply.started)
        qDebug().noquote() << "The decoder cannot run:" << QFile::decodeName(executable) << "ended with status 127";
    reply.completed = (ending == Ending::Clean || ending == Ending::Unknown) && wellFormed && parser.complete() &&
                      plausible(reply.result);
    if (!reply.completed) reply.tags.clear();
    return reply;
}
