#include "decoderprocess.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "decoderprotocol.h"

namespace {

using namespace DecoderProtocol;

// The limits, from 6000 x 5000 files of every common kind through the decoder
// on this machine (8 cores shared with other builds; wall time, peak resident
// memory by /usr/bin/time -v, peak address space VmPeak):
//   JPEG baseline 1.2 s 96 MB / 105 MB     JPEG progressive 1.7 s 180 / 189
//   PNG 8-bit RGBA 1.4 s 123 / 132         PNG 16-bit RGBA 3.0 s 238 / 246
//   TIFF 8-bit RGB LZW 0.5 s 96 / 104      TIFF 8-bit RGBA ZIP 0.8 s 124 / 132
//   TIFF 16-bit RGB LZW 1.7 s 181 / 189    TIFF 16-bit RGBA ZIP 1.8 s 238 / 246
//   TIFF float RGB 2.9 s 353 / 361         TIFF float RGBA ZIP 3.6 s 467 / 476
//   EXR float RGB PIZ 6.0 s 358 / 368      EXR float RGB ZIP 4.4 s 354 / 363
//   EXR float RGBA PIZ 4.7 s 474 / 484     EXR float RGBA ZIP 6.9 s 469 / 479
//   EXR half RGB PIZ 2.9 s 354 / 363       Radiance HDR 3.5 s 352 / 361
//   J2K 4.2 s 446 / 455                    JP2 4.7 s 446 / 455
//   JP2 16-bit 8.0 s 532 / 541             WebP 1.7 s 182 / 199
//   BMP 1.3 s 95 / 104                     TGA RLE 0.6 s 95 / 104
//   PSD 0.8 s 95 / 104                     PSD 16-bit 1.6 s 180 / 189
//   PFM 2.3 s 352 / 361                    PPM 2.8 s 95 / 104
//   GIF 0.7 s 41 / 49                      (FreeImage here cannot write JPEG-XR)
// So: 30 s of wall time (about four times the slowest, JPEG 2000 at 16 bits,
// for a machine under load), CPU time the same as a backstop, and 2 GiB of
// address space (four times the largest peak); a damaged header may ask for
// tens of gigabytes, a damaged stream may loop for ever.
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

// The decoder starts without a job: its limits are set from here before it
// reads a byte of the file. Spawning shares no page tables with this process
// (fork would copy them and leave every page of the heap to fault again on its
// next write).
pid_t spawnDecoder(const QByteArray& program, int storeFd, int channelFd) {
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
    if (store < 0 || channel < 0 || posix_spawn(&pid, program.constData(), &actions, &attributes, argv, environ) != 0)
        pid = -1;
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

    int channel[2];
    if (size_t(path.size()) > MaxPathBytes || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return reply;
    QElapsedTimer clock;
    clock.start();
    const pid_t pid = spawnDecoder(program, storeFd, channel[1]);
    close(channel[1]);
    if (pid < 0) {
        close(channel[0]);
        return reply;
    }
    bool wellFormed = applyLimits(pid, limits) && sendJob(channel[0], path);
    ReplyParser parser(reply);
    char chunk[65536];
    while (wellFormed) {
        const qint64 left = limits.timeLimitMs - clock.elapsed();
        if (left <= 0) break;
        struct pollfd readable = {channel[0], POLLIN, 0};
        const int ready = poll(&readable, 1, int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = read(channel[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!parser.feed(chunk, size_t(n))) {
            wellFormed = false;
            break;
        }
    }
    close(channel[0]);
    // A reply cut short or malformed ends the decoder at once.
    if (!wellFormed || !parser.complete()) kill(pid, SIGKILL);
    const bool exited = reap(pid, clock, limits.timeLimitMs);
    reply.completed = exited && wellFormed && parser.complete() && plausible(reply.result);
    if (!reply.completed) reply.tags.clear();
    return reply;
}
