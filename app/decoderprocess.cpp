#include "decoderprocess.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "decoderprotocol.h"

namespace {

using namespace DecoderProtocol;

// Measured on this machine with 6000 x 5000 files through the decoder (wall
// time, peak resident memory by /usr/bin/time -v; address space as
// VmPeak): LIMITS_TABLE
constexpr DecoderProcess::Limits measuredLimits = {20000, uint64_t(3) << 30};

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

// In the child between fork and exec: only calls that are safe there. The
// limits hold before the program's first instruction.
[[noreturn]] void startDecoder(const char* program, char* const argv[], int storeFd, int replyFd,
                               const DecoderProcess::Limits& limits) {
    const rlim_t cpuSeconds = rlim_t(limits.timeLimitMs / 1000 + 2);
    const struct rlimit addressSpace = {rlim_t(limits.addressSpaceBytes), rlim_t(limits.addressSpaceBytes)};
    const struct rlimit cpu = {cpuSeconds, cpuSeconds + 1};
    const struct rlimit noCore = {0, 0};
    if (setrlimit(RLIMIT_AS, &addressSpace) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0) _exit(126);
    setrlimit(RLIMIT_CORE, &noCore);
    // Out of the way of the numbers they are moved to.
    const int store = fcntl(storeFd, F_DUPFD, 10);
    const int reply = fcntl(replyFd, F_DUPFD, 10);
    if (store < 0 || reply < 0 || dup2(store, StoreFd) < 0 || dup2(reply, ReplyFd) < 0) _exit(126);
    syscall(SYS_close_range, unsigned(ReplyFd + 1), UINT_MAX, 0u);
    execv(program, argv);
    _exit(127);
}

// Waits for the child until the deadline, then kills it; the child is reaped
// either way. True when it exited with status 0.
bool reap(pid_t pid, const QElapsedTimer& clock, int timeLimitMs) {
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return false;
        if (clock.elapsed() > timeLimitMs) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        usleep(1000);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

DecoderProcess::Limits DecoderProcess::defaultLimits() { return measuredLimits; }

QString DecoderProcess::defaultProgram() {
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/velarin-decoder");
    if (QFileInfo(beside).isExecutable()) return beside;
    return QStringLiteral(VELARIN_DECODER_BUILD_PATH);
}

void DecoderProcess::setProgram(const QString& program) { programOverride() = program; }

void DecoderProcess::setLimits(const Limits& limits) { limitsOverride() = limits; }

DecoderProcess::Reply DecoderProcess::decode(const QByteArray& path, int storeFd) {
    Reply reply;
    Limits limits = defaultLimits();
    if (limitsOverride().timeLimitMs > 0) limits.timeLimitMs = limitsOverride().timeLimitMs;
    if (limitsOverride().addressSpaceBytes > 0) limits.addressSpaceBytes = limitsOverride().addressSpaceBytes;
    const QByteArray program =
        QFile::encodeName(programOverride().isEmpty() ? defaultProgram() : programOverride());
    QByteArray argument = path;
    char* argv[] = {const_cast<char*>(program.constData()), argument.data(), nullptr};

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return reply;
    QElapsedTimer clock;
    clock.start();
    const pid_t pid = fork();
    if (pid == 0) startDecoder(program.constData(), argv, storeFd, pipeFds[1], limits);
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return reply;
    }

    ReplyParser parser(reply);
    bool wellFormed = true;
    char chunk[65536];
    for (;;) {
        const qint64 left = limits.timeLimitMs - clock.elapsed();
        if (left <= 0) break;
        struct pollfd readable = {pipeFds[0], POLLIN, 0};
        const int ready = poll(&readable, 1, int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = read(pipeFds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!parser.feed(chunk, size_t(n))) {
            wellFormed = false;
            break;
        }
    }
    close(pipeFds[0]);
    // A reply cut short or malformed ends the decoder at once.
    if (!wellFormed || !parser.complete()) kill(pid, SIGKILL);
    const bool exited = reap(pid, clock, limits.timeLimitMs);
    reply.completed = exited && wellFormed && parser.complete() && plausible(reply.result);
    if (!reply.completed) reply.tags.clear();
    return reply;
}
