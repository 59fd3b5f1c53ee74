// velarin-decoder: decodes one picture file apart from the application, so
// that a damaged file that crashes, hangs or swells a codec reaches only this
// process. It says hello on the channel, descriptor 4, as it starts; the job
// (the file's path) comes in there once the application has set the limits; the pixels go into the store on
// descriptor 3, the reply records back onto the channel.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "decoderprotocol.h"
#include "picturedecoder.h"

namespace {

using namespace DecoderProtocol;

// Moves count bytes through read or write, whatever the pieces the channel takes.
template <class Bytes, class Transfer>
bool transferAll(int fd, Bytes* bytes, size_t count, Transfer transfer) {
    while (count > 0) {
        const ssize_t n = transfer(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= size_t(n);
    }
    return true;
}

bool writeAll(int fd, const char* bytes, size_t count) { return transferAll(fd, bytes, count, ::write); }
bool readAll(int fd, char* bytes, size_t count) { return transferAll(fd, bytes, count, ::read); }

bool readJob(std::string& path) {
    uint32_t length = 0;
    if (!readAll(ChannelFd, reinterpret_cast<char*>(&length), 4) || length == 0 || length > MaxPathBytes)
        return false;
    path.resize(length);
    return readAll(ChannelFd, &path[0], length) && path.find('\0') == std::string::npos;
}

std::string pending;

void flush() {
    writeAll(ChannelFd, pending.data(), pending.size());
    pending.clear();
}

void sendDiagnostic(const std::string& text) {
    const size_t n = text.size() < MaxTextBytes ? text.size() : MaxTextBytes;
    beginRecord(pending, Diagnostic, n);
    pending.append(text, 0, n);
    // Diagnostics go out at once, so that the last ones before a crash arrive.
    flush();
}

class ReplySink : public DecodeSink {
public:
    void diagnostic(const std::string& text) override { sendDiagnostic(text); }
    // At once: the application prepares for the picture while this decodes it.
    void size(int32_t width, int32_t height) override {
        beginRecord(pending, Size, 8);
        putWord(pending, uint32_t(width));
        putWord(pending, uint32_t(height));
        flush();
    }
    void tag(const TagRecord& record) override {
        std::string payload;
        putWord(payload, uint32_t(record.model));
        putText(payload, record.key);
        putText(payload, record.description);
        putText(payload, record.value);
        beginRecord(pending, Tag, payload.size());
        pending += payload;
        if (pending.size() >= 65536) flush();
    }
    // The kernel copies the rows into the store's pages: this process maps
    // none of them, so it takes no page faults on the store.
    bool pixels(size_t offset, const void* bytes, size_t count) override {
        if (offset > MaxPictureBytes || count > MaxPictureBytes - offset) return false;
        return transferAll(StoreFd, static_cast<const char*>(bytes), count,
                           [&offset](int fd, const char* from, size_t left) {
                               const ssize_t n = pwrite(fd, from, left, off_t(offset));
                               if (n > 0) offset += size_t(n);
                               return n;
                           });
    }
};

}  // namespace

int main() {
    beginRecord(pending, Hello, 0);
    flush();
    std::string path;
    if (!readJob(path)) return 2;
    routeImageLibraryMessages(sendDiagnostic);
    ReplySink sink;
    const DecodeResult result = decodePicture(path.c_str(), sink);
    beginRecord(pending, Result, 20);
    for (int32_t word : {int32_t(result.outcome), result.fileFormat, result.width, result.height, result.pixelKind})
        putWord(pending, uint32_t(word));
    flush();
    return 0;
}
