#ifndef DECODERPROTOCOL_H
#define DECODERPROTOCOL_H

// The decoder program's channel: the decoder says hello as soon as it runs;
// then the job comes in as the path's 32-bit length and bytes; the reply goes
// out as a sequence of records, each a type byte, a 32-bit payload length and
// the payload. Diagnostics and tags come in the order found, the picture's size
// (when its header tells it) before the decode, the result last; the pixels go
// into the store, not the channel.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace DecoderProtocol {

// The descriptors the decoder program finds open when it starts.
inline constexpr int StoreFd = 3;
inline constexpr int ChannelFd = 4;
inline constexpr size_t MaxPathBytes = 4096;

enum RecordType : uint8_t {
    Hello = 'H',       // empty, first of all: the program runs
    Diagnostic = 'D',  // text
    Tag = 'T',         // model, then key, description, value (each length + bytes)
    Size = 'S',        // width, height, as the header claims them, at most once
    Result = 'R',      // outcome, file format, width, height, pixel kind
};

// Caps that keep a misbehaving decoder from making the application allocate
// without bound. The decoder shortens longer texts (a large XMP packet) itself.
inline constexpr size_t MaxTextBytes = size_t(256) << 10;
inline constexpr size_t MaxRecordBytes = 4 + 3 * (4 + MaxTextBytes);
inline constexpr size_t MaxReplyBytes = size_t(32) << 20;
inline constexpr size_t HeaderBytes = 5;

inline void putWord(std::string& out, uint32_t v) {
    char bytes[4];
    std::memcpy(bytes, &v, 4);
    out.append(bytes, 4);
}

inline void putText(std::string& out, const std::string& text) {
    const size_t n = text.size() < MaxTextBytes ? text.size() : MaxTextBytes;
    putWord(out, uint32_t(n));
    out.append(text, 0, n);
}

inline void beginRecord(std::string& out, RecordType type, size_t payloadBytes) {
    out.push_back(char(type));
    putWord(out, uint32_t(payloadBytes));
}

// Reads within [at, end) of a record's payload; a read past the end fails the reader.
class PayloadReader {
public:
    PayloadReader(const char* data, size_t size) : data(data), size(size) {}
    bool word(uint32_t& v) {
        if (!ok || size - at < 4) return ok = false;
        std::memcpy(&v, data + at, 4);
        at += 4;
        return true;
    }
    bool text(std::string& out) {
        uint32_t n = 0;
        if (!word(n) || n > MaxTextBytes || size - at < n) return ok = false;
        out.assign(data + at, n);
        at += n;
        return true;
    }
    bool finished() const { return ok && at == size; }

private:
    const char* data;
    size_t size;
    size_t at = 0;
    bool ok = true;
};

}  // namespace DecoderProtocol

#endif  // DECODERPROTOCOL_H
