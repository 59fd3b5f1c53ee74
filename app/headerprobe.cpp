#include "headerprobe.h"

#include <FreeImage.h>

#include <algorithm>

namespace {

// Bounds-checked reads of the file's bytes; a read past the end gives 0 and marks
// the reader, so a probe tests `ok()` once instead of every offset.
class Bytes {
public:
    Bytes(const unsigned char* data, size_t size) : data(data), size(size) {}

    bool has(size_t at, size_t count) const { return at <= size && count <= size - at; }
    uint32_t byte(size_t at) const { return has(at, 1) ? data[at] : 0; }
    uint32_t little16(size_t at) const { return byte(at) | byte(at + 1) << 8; }
    uint32_t big16(size_t at) const { return byte(at) << 8 | byte(at + 1); }
    uint32_t little32(size_t at) const { return little16(at) | little16(at + 2) << 16; }
    uint32_t big32(size_t at) const { return big16(at) << 16 | big16(at + 2); }
    bool startsWith(const char* text) const {
        size_t n = 0;
        while (text[n]) ++n;
        return has(0, n) && std::equal(text, text + n, data);
    }
    // The first position of text at or after from, or size when there is none.
    size_t find(const char* text, size_t from = 0) const {
        size_t n = 0;
        while (text[n]) ++n;
        if (n == 0 || n > size) return size;
        for (size_t at = from; at + n <= size; ++at)
            if (std::equal(text, text + n, data + at)) return at;
        return size;
    }

    const unsigned char* const data;
    const size_t size;
};

HeaderFacts sized(uint32_t width, uint32_t height) { return {HeaderFacts::Sized, width, height}; }
constexpr HeaderFacts unknown{HeaderFacts::Unknown};
constexpr HeaderFacts damaged{HeaderFacts::Damaged};

// OpenEXR, as FreeImage drives it, reads on for ever past the end of a truncated
// header. The header is a list of attributes (name, type name, int32 size, value),
// each list ended by a null byte; a multi-part file has several lists and then an
// empty one.
HeaderFacts probeExr(const Bytes& in) {
    constexpr uint32_t Magic = 20000630;
    constexpr uint32_t MultiPart = 0x1000;
    constexpr size_t MaxNameBytes = 256;
    if (in.size < 8 || in.little32(0) != Magic) return damaged;
    const bool multiPart = in.little32(4) & MultiPart;
    // Skips a null-terminated name; false when it runs past the file or the limit.
    auto skipName = [&](size_t& at) {
        const size_t end = std::min(in.size, at + MaxNameBytes);
        for (; at < end; ++at)
            if (in.data[at] == 0) return ++at, true;
        return false;
    };
    size_t at = 8;
    while (true) {
        if (at >= in.size) return damaged;
        // An empty list ends the header (of a multi-part file).
        if (in.data[at] == 0) return at + 1 < in.size ? unknown : damaged;
        while (in.data[at] != 0) {
            if (!skipName(at) || !skipName(at) || !in.has(at, 4)) return damaged;
            const int64_t valueBytes = int32_t(in.little32(at));
            at += 4;
            if (valueBytes < 0 || uint64_t(valueBytes) >= in.size - at) return damaged;
            at += size_t(valueBytes);
        }
        ++at;
        if (!multiPart) return at < in.size ? unknown : damaged;
    }
}

// FreeImage loads the first frame at its own size, whatever the logical screen
// says, so the frame's image descriptor is the size that counts.
HeaderFacts probeGif(const Bytes& in) {
    if (in.size < 13 || !in.startsWith("GIF8")) return unknown;
    size_t at = 13;
    if (in.byte(10) & 0x80) at += size_t(3) << ((in.byte(10) & 7) + 1);  // global colour table
    while (at < in.size) {
        if (in.byte(at) == 0x2C) {
            if (!in.has(at, 9)) return unknown;
            return sized(in.little16(at + 5), in.little16(at + 7));
        }
        if (in.byte(at) != 0x21) return unknown;
        at += 2;  // extension introducer and label, then sub-blocks up to an empty one
        while (at < in.size && in.byte(at) != 0) at += in.byte(at) + 1;
        ++at;
    }
    return unknown;
}

HeaderFacts probeSgi(const Bytes& in) {
    if (in.size < 10 || in.big16(0) != 474) return unknown;
    return sized(in.big16(6), in.big16(8));
}

HeaderFacts probeDds(const Bytes& in) {
    if (in.size < 20 || !in.startsWith("DDS ")) return unknown;
    return sized(in.little32(16), in.little32(12));
}

// SIZ marker segment right after the start of the codestream.
HeaderFacts probeJ2k(const Bytes& in) {
    if (in.size < 24 || in.big32(0) != 0xFF4FFF51u) return unknown;
    return sized(in.big32(8) - in.big32(16), in.big32(12) - in.big32(20));
}

// The image header box.
HeaderFacts probeJp2(const Bytes& in) {
    const size_t box = in.find("ihdr");
    if (box == in.size || !in.has(box, 12)) return unknown;
    return sized(in.big32(box + 8), in.big32(box + 4));
}

}  // namespace

HeaderFacts probeHeader(int fif, const unsigned char* bytes, size_t size) {
    const Bytes in(bytes, size);
    switch (fif) {
    case FIF_EXR: return probeExr(in);
    case FIF_GIF: return probeGif(in);
    case FIF_SGI: return probeSgi(in);
    case FIF_DDS: return probeDds(in);
    case FIF_J2K: return probeJ2k(in);
    case FIF_JP2: return probeJp2(in);
    default: return unknown;
    }
}
