#include "headerprobe.h"

#include <FreeImage.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

// Each probe reads the fields its decoder sizes or steers itself by, checks them
// against the file's own length, and stops at the first picture header: every
// loop here advances by at least a byte of the file.
namespace {

// Where the probes' bytes come from: the caller's memory, or an open file read
// through a few fixed windows. A file is never mapped whole: the decoder runs in
// a limited address space that one large file would fill. A read that fails or
// comes short ends what can be read; every byte from there on reads as 0.
class Source {
public:
    // The whole of the bytes, one window that every read hits.
    Source(const unsigned char* bytes, size_t size) : hit{0, size, bytes}, readable(size) {}
    // size bytes of an open file, each window read when first used.
    Source(int fd, size_t size) : fd(fd), readable(size) {}

    // The window check stays inline; only a miss costs a call (and maybe a read).
    uint32_t byte(size_t at) {
        const size_t offset = at - hit.start;
        if (offset < hit.length) return hit.data[offset];
        const Span& span = window(at);
        return span.data[at - span.start];
    }
    // The first position of value in [from, end), or end.
    size_t find(uint32_t value, size_t from, size_t end) {
        while (from < end) {
            const Span& span = from - hit.start < hit.length ? hit : window(from);
            const size_t offset = from - span.start, stop = std::min(end, span.start + span.length);
            if (const void* found = std::memchr(span.data + offset, int(value), stop - from))
                return from + size_t(static_cast<const unsigned char*>(found) - (span.data + offset));
            from = stop;
        }
        return end;
    }
    // Where reading first failed, else the length given.
    size_t readableEnd() const { return readable; }

private:
    static constexpr size_t WindowBytes = size_t(64) << 10;
    struct Span {
        size_t start = 0, length = 0;
        const unsigned char* data = nullptr;
    };
    struct Window {
        Span span;
        uint64_t lastUse = 0;
        std::unique_ptr<unsigned char[]> bytes;
    };

    // Makes hit a span that holds at: its window, or zeros past the readable end.
    const Span& window(size_t at) {
        static unsigned char zeros[WindowBytes];  // all 0, and no room in the program file
        const size_t start = at - at % WindowBytes;
        if (start < readable) {
            Window& w = windowFrom(start);
            w.lastUse = ++uses;
            hit = w.span;
        }
        if (at >= readable || at - hit.start >= hit.length) hit = {at, WindowBytes, zeros};
        return hit;
    }
    // The window from start: a cached one, else the least recently used one read anew.
    Window& windowFrom(size_t start) {
        Window* oldest = &windows[0];
        for (Window& w : windows) {
            if (w.bytes && w.span.start == start) return w;
            if (w.lastUse < oldest->lastUse) oldest = &w;
        }
        if (!oldest->bytes) oldest->bytes.reset(new unsigned char[WindowBytes]);
        const size_t wanted = std::min(WindowBytes, readable - start);
        const size_t got = readAt(oldest->bytes.get(), wanted, start);
        // A short read ends what can be read; where nothing at all is read the
        // file may have been cut since it was opened, and ends where it is cut.
        if (got < wanted) readable = got > 0 ? start + got : std::min(start, lengthNow());
        oldest->span = {start, got, oldest->bytes.get()};
        return *oldest;
    }
    // As many of count bytes at a position as the file gives.
    size_t readAt(unsigned char* into, size_t count, size_t at) const {
        size_t got = 0;
        while (got < count) {
            const ssize_t n = pread(fd, into + got, count - got, off_t(at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        return got;
    }

    // The file's length now, or the most there is for anything but a plain file.
    size_t lengthNow() const {
        struct stat info = {};
        return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? size_t(info.st_size) : SIZE_MAX;
    }

    Span hit;
    int fd = -1;
    size_t readable;
    Window windows[4];
    uint64_t uses = 0;
};

// Bounds-checked reads of the file's bytes, or of a part of them as a file of
// its own; a read past the end gives 0.
class Bytes {
public:
    Bytes(Source& source, size_t size) : Bytes(source, 0, size) {}

    bool has(size_t at, size_t count) const { return at <= size && count <= size - at; }
    uint32_t byte(size_t at) const { return at < size ? source->byte(base + at) : 0; }
    uint32_t little16(size_t at) const { return byte(at) | byte(at + 1) << 8; }
    uint32_t big16(size_t at) const { return byte(at) << 8 | byte(at + 1); }
    uint32_t little32(size_t at) const { return little16(at) | little16(at + 2) << 16; }
    uint32_t big32(size_t at) const { return big16(at) << 16 | big16(at + 2); }
    uint64_t little64(size_t at) const { return little32(at) | uint64_t(little32(at + 4)) << 32; }
    uint64_t big64(size_t at) const { return uint64_t(big32(at)) << 32 | big32(at + 4); }
    bool textAt(size_t at, const char* text) const {
        const size_t n = std::strlen(text);
        if (!has(at, n)) return false;
        for (size_t i = 0; i < n; ++i)
            if (byte(at + i) != uint8_t(text[i])) return false;
        return true;
    }
    bool startsWith(const char* text) const { return textAt(0, text); }
    // Whether the null-terminated name at a position is text.
    bool nameIs(size_t at, const char* text) const {
        const size_t n = std::strlen(text);
        return textAt(at, text) && has(at + n, 1) && byte(at + n) == 0;
    }
    // The first position of a byte in [from, end), or end (at most the size).
    size_t findByte(uint32_t value, size_t from, size_t end) const {
        end = std::min(end, size);
        return from < end ? source->find(value, base + from, base + end) - base : end;
    }
    // The first position of text at or after from, or size when there is none.
    size_t find(const char* text, size_t from = 0) const {
        for (size_t at = findByte(uint8_t(*text), from, size); at < size; at = findByte(uint8_t(*text), at + 1, size))
            if (textAt(at, text)) return at;
        return size;
    }
    // count bytes from at (as many as there are), as a file of their own.
    Bytes slice(size_t at, size_t count) const {
        at = std::min(at, size);
        return Bytes(*source, base + at, std::min(count, size - at));
    }
    // The bytes from at to the end.
    Bytes from(size_t at) const { return slice(at, size); }

    const size_t size;

private:
    Bytes(Source& source, size_t base, size_t size) : size(size), source(&source), base(base) {}

    Source* source;
    size_t base;
};

HeaderFacts sized(uint64_t width, uint64_t height) {
    auto side = [](uint64_t v) { return uint32_t(std::min<uint64_t>(v, UINT32_MAX)); };
    return {HeaderFacts::Sized, side(width), side(height)};
}
constexpr HeaderFacts unknown{HeaderFacts::Unknown};
constexpr HeaderFacts damaged{HeaderFacts::Damaged};

bool isDamaged(const HeaderFacts& facts) { return facts.verdict == HeaderFacts::Damaged; }
int32_t signed32(uint32_t v) { return int32_t(v); }
int16_t signed16(uint32_t v) { return int16_t(uint16_t(v)); }

// ---- Text headers ------------------------------------------------------------------

bool isSpace(uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(uint32_t c) { return c >= '0' && c <= '9'; }

// The next decimal number of a netpbm header after blanks and '#' comments.
bool readNumber(const Bytes& in, size_t& at, uint64_t& value) {
    while (at < in.size) {
        if (in.byte(at) == '#') {
            while (at < in.size && in.byte(at) != '\n' && in.byte(at) != '\r') ++at;
        } else if (isSpace(in.byte(at))) {
            ++at;
        } else {
            break;
        }
    }
    if (!isDigit(in.byte(at)) || at >= in.size) return false;
    value = 0;
    for (; at < in.size && isDigit(in.byte(at)); ++at) {
        value = value * 10 + (in.byte(at) - '0');
        if (value > UINT32_MAX) return false;
    }
    return true;
}

// A signed decimal number at a position of a line, blanks first.
bool readInteger(const Bytes& in, size_t& at, size_t end, int64_t& value) {
    while (at < end && (in.byte(at) == ' ' || in.byte(at) == '\t')) ++at;
    const bool negative = in.byte(at) == '-';
    if (negative || in.byte(at) == '+') ++at;
    if (at >= end || !isDigit(in.byte(at))) return false;
    value = 0;
    for (; at < end && isDigit(in.byte(at)); ++at) {
        value = value * 10 + (in.byte(at) - '0');
        if (value > INT32_MAX) return false;
    }
    if (negative) value = -value;
    return true;
}

// PBM, PGM, PPM in text and raw forms; the loader reads width, height and the
// largest sample value, failing at the end of the file.
HeaderFacts probePnm(const Bytes& in) {
    if (in.byte(0) != 'P' || in.byte(1) < '1' || in.byte(1) > '6') return damaged;
    const bool bitmap = in.byte(1) == '1' || in.byte(1) == '4';
    size_t at = 2;
    uint64_t width = 0, height = 0, maxValue = 1;
    if (!readNumber(in, at, width) || !readNumber(in, at, height)) return damaged;
    if (!bitmap && (!readNumber(in, at, maxValue) || maxValue == 0 || maxValue > 65535)) return damaged;
    return sized(width, height);
}

// Portable float map: "PF" or "Pf", width, height, then the scale (its sign the
// byte order, never zero).
HeaderFacts probePfm(const Bytes& in) {
    if (in.byte(0) != 'P' || (in.byte(1) != 'F' && in.byte(1) != 'f')) return damaged;
    size_t at = 2;
    uint64_t width = 0, height = 0;
    if (!readNumber(in, at, width) || !readNumber(in, at, height)) return damaged;
    while (at < in.size && isSpace(in.byte(at))) ++at;
    bool nonZero = false, digits = false;
    if (in.byte(at) == '-' || in.byte(at) == '+') ++at;
    for (; at < in.size && (isDigit(in.byte(at)) || in.byte(at) == '.'); ++at)
        if (isDigit(in.byte(at))) digits = true, nonZero |= in.byte(at) != '0';
    if (!digits || !nonZero) return damaged;
    return sized(width, height);
}

// Where the line from at ends: its '\n', or the end of the file.
size_t lineEnd(const Bytes& in, size_t at) { return in.findByte('\n', at, in.size); }

// Radiance: header lines up to an empty one, then "-Y height +X width", the one
// orientation the loader reads.
HeaderFacts probeHdr(const Bytes& in) {
    if (!in.startsWith("#?")) return damaged;
    size_t at = lineEnd(in, 0) + 1;
    while (at < in.size && in.byte(at) != '\n') at = lineEnd(in, at) + 1;
    if (at >= in.size) return damaged;
    ++at;
    const size_t end = lineEnd(in, at);
    if (end >= in.size) return damaged;
    int64_t height = 0, width = 0;
    if (!in.textAt(at, "-Y")) return damaged;
    at += 2;
    if (!readInteger(in, at, end, height)) return damaged;
    while (at < end && in.byte(at) == ' ') ++at;
    if (!in.textAt(at, "+X")) return damaged;
    at += 2;
    if (!readInteger(in, at, end, width) || width <= 0 || height <= 0) return damaged;
    return sized(uint64_t(width), uint64_t(height));
}

// X bitmap: "#define <name>_width" and "_height" lines, then a C array of hex
// values. The loader reads one value after another without noticing the end of
// the file, so the array must hold every value the size needs.
HeaderFacts probeXbm(const Bytes& in) {
    constexpr size_t MaxLine = 512;  // the loader's line buffer
    int64_t width = -1, height = -1;
    int version = 0;
    size_t at = 0;
    while (version == 0) {
        if (at >= in.size) return damaged;
        const size_t end = lineEnd(in, at);
        if (end - at >= MaxLine - 1) return damaged;
        size_t word = at;
        while (word < end && isSpace(in.byte(word))) ++word;
        if (in.textAt(word, "#define")) {
            size_t name = word + 7;
            while (name < end && isSpace(in.byte(name))) ++name;
            size_t nameEnd = name;
            while (nameEnd < end && !isSpace(in.byte(nameEnd))) ++nameEnd;
            size_t suffix = nameEnd;
            while (suffix > name && in.byte(suffix - 1) != '_') --suffix;
            int64_t value = 0;
            size_t number = nameEnd;
            if (nameEnd > name && readInteger(in, number, end, value)) {
                const size_t length = nameEnd - suffix;
                if (length == 5 && in.textAt(suffix, "width")) width = value;
                if (length == 6 && in.textAt(suffix, "height")) height = value;
            }
        } else if (in.textAt(word, "static")) {
            const size_t brace = in.findByte('{', word, end);
            if (brace < end) version = in.find("short", word) < brace ? 10 : 11;
        }
        at = end + 1;
    }
    if (width < 0 || height < 0) return damaged;
    // X10 arrays hold 16-bit values, one byte of padding a row when the width
    // ends within the first half of a value.
    const uint64_t padding = version == 10 && width % 16 >= 1 && width % 16 <= 8 ? 1 : 0;
    const uint64_t rowBytes = (uint64_t(width) + 7) / 8 + padding;
    const uint64_t needed = version == 10 ? (rowBytes * uint64_t(height) + 1) / 2 : rowBytes * uint64_t(height);
    if (needed > in.size) return damaged;
    // Counted as the loader reads them: a '0' and the next byte, an 'x' or 'X'
    // there starting a value, then its hex digits.
    uint64_t values = 0;
    for (size_t pos = at; values < needed && pos < in.size;) {
        pos = in.findByte('0', pos, in.size) + 1;
        if (pos >= in.size) break;
        const uint32_t x = in.byte(pos++);
        if (x != 'x' && x != 'X') continue;
        while (pos < in.size && std::isxdigit(int(in.byte(pos)))) ++pos;
        ++values;
    }
    if (values < needed) return damaged;
    return sized(uint64_t(width), uint64_t(height));
}

// X pixmap: the first string holds "width height colours characters-per-pixel";
// one string per colour and one per row follow, and the loader reads them all.
HeaderFacts probeXpm(const Bytes& in) {
    const size_t open = in.find("\"");
    if (open == in.size) return damaged;
    size_t at = open + 1;
    const size_t close = in.findByte('"', at, in.size);
    if (close == in.size) return damaged;
    int64_t value[4] = {};
    for (int64_t& v : value)
        if (!readInteger(in, at, close, v) || v < 0) return damaged;
    const uint64_t width = uint64_t(value[0]), height = uint64_t(value[1]);
    const uint64_t colours = uint64_t(value[2]), perPixel = uint64_t(value[3]);
    if (colours == 0 || perPixel == 0 || perPixel > 8) return damaged;
    // Each string takes at least two bytes; the loader reads a row's width of
    // pixels out of its string, whatever its length.
    if (colours + height > in.size / 2) return damaged;
    size_t pos = close + 1;
    for (uint64_t string = 0; string < colours + height; ++string) {
        const size_t start = in.findByte('"', pos, in.size);
        if (start == in.size) return damaged;
        const size_t end = in.findByte('"', start + 1, in.size);
        if (end == in.size) return damaged;
        if (string >= colours && end - start - 1 < width * perPixel) return damaged;
        pos = end + 1;
    }
    return sized(width, height);
}

// ---- Chunked and tagged headers -----------------------------------------------------

// PNG: the first chunk is IHDR, whose fields the decoder sizes itself by.
HeaderFacts probePng(const Bytes& in) {
    if (!in.startsWith("\x89PNG\r\n\x1a\n")) return damaged;
    if (in.big32(8) != 13 || !in.textAt(12, "IHDR") || !in.has(8, 25)) return damaged;
    const uint32_t width = in.big32(16), height = in.big32(20);
    const uint32_t depth = in.byte(24), colour = in.byte(25);
    static const struct { uint32_t colour, depths; } allowed[] = {
        {0, 1 | 2 | 4 | 8 | 16}, {2, 8 | 16}, {3, 1 | 2 | 4 | 8}, {4, 8 | 16}, {6, 8 | 16}};
    const bool known = std::any_of(std::begin(allowed), std::end(allowed), [&](const auto& a) {
        return a.colour == colour && depth <= 16 && (a.depths & depth) && (depth & (depth - 1)) == 0;
    });
    if (!known || width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) return damaged;
    if (in.byte(26) != 0 || in.byte(28) > 1) return damaged;
    return sized(width, height);
}

// MNG and JNG: big-endian chunks (length, type, data, CRC) after an 8-byte
// signature. The MNG loader allocates each chunk by its length.
HeaderFacts probeJpeg(const Bytes& in);

HeaderFacts probePngFamily(const Bytes& in, bool jng) {
    if (!in.startsWith(jng ? "\x8bJNG\r\n\x1a\n" : "\x8aMNG\r\n\x1a\n")) return damaged;
    HeaderFacts frame = unknown;
    for (size_t at = 8; at < in.size;) {
        const uint32_t length = in.big32(at);
        if (!in.has(at, 12) || length > in.size - at - 12) return damaged;
        const size_t data = at + 8;
        const bool header = in.textAt(at + 4, "MHDR") || in.textAt(at + 4, "JHDR") || in.textAt(at + 4, "IHDR");
        if (header) {
            if (length < 8) return damaged;
            frame = sized(in.big32(data), in.big32(data + 4));
            // The first picture of an MNG counts, not the frame it is shown in.
            if (!jng && !in.textAt(at + 4, "MHDR")) return frame;
        }
        if (jng && in.textAt(at + 4, "JDAT")) {
            // The embedded JPEG must be the picture its header announces.
            const HeaderFacts jpeg = probeJpeg(in.slice(data, length));
            if (jpeg.verdict == HeaderFacts::Sized &&
                (frame.verdict != HeaderFacts::Sized || jpeg.width != frame.width || jpeg.height != frame.height))
                return damaged;
            return frame;
        }
        if (in.textAt(at + 4, "MEND") || in.textAt(at + 4, "IEND")) break;
        at += 12 + size_t(length);
    }
    return damaged;
}

// JPEG: markers up to the first frame header, whose size the decoder allocates
// (all of it at once for a progressive frame). Bytes between segments are
// skipped as the decoder skips them.
HeaderFacts probeJpeg(const Bytes& in) {
    if (in.byte(0) != 0xFF || in.byte(1) != 0xD8) return damaged;
    size_t at = 2;
    while (at + 1 < in.size) {
        if (in.byte(at) != 0xFF) {
            ++at;
            continue;
        }
        const uint32_t marker = in.byte(at + 1);
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA || marker == 0xD8) return damaged;  // no frame before the scan
        const uint32_t length = in.big16(at + 2);
        if (length < 2 || !in.has(at + 2, length)) return damaged;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            const size_t f = at + 4;
            const uint32_t precision = in.byte(f), components = in.byte(f + 5);
            if (precision < 2 || precision > 16 || components == 0 || length != 8 + 3 * components)
                return damaged;
            for (uint32_t c = 0; c < components; ++c) {
                const uint32_t sampling = in.byte(f + 6 + 3 * c + 1);
                const uint32_t h = sampling >> 4, v = sampling & 15;
                if (h < 1 || h > 4 || v < 1 || v > 4 || in.byte(f + 6 + 3 * c + 2) > 3) return damaged;
            }
            return sized(in.big16(f + 3), in.big16(f + 1));
        }
        at += 2 + size_t(length);
    }
    return damaged;
}

// The fields of the first image file directory of a TIFF-structured file that
// the probes ask for; absent fields stay 0.
struct TiffFields {
    uint64_t width = 0, height = 0;
    bool hasWidth = false, hasHeight = false;
    uint64_t bitsPerSample = 0, planar = 1;
    uint64_t imageOffset = 0, imageBytes = 0;  // JPEG XR
};

// Reads the first directory of a TIFF (classic or big) or JPEG XR file; false
// when the directory does not lie within the file.
bool readFirstDirectory(const Bytes& in, bool little, bool big, uint64_t directory, uint32_t widthTag,
                        uint32_t heightTag, TiffFields& fields) {
    auto u16 = [&](size_t at) { return little ? in.little16(at) : in.big16(at); };
    auto u32 = [&](size_t at) { return little ? in.little32(at) : in.big32(at); };
    auto u64 = [&](size_t at) { return little ? in.little64(at) : in.big64(at); };
    const size_t countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12;
    if (directory < 8 || directory > in.size || !in.has(size_t(directory), countBytes)) return false;
    const uint64_t count = big ? u64(size_t(directory)) : u16(size_t(directory));
    if (count == 0 || count > (in.size - directory - countBytes) / entryBytes) return false;
    for (uint64_t i = 0; i < count; ++i) {
        const size_t entry = size_t(directory + countBytes + i * entryBytes);
        const uint32_t tag = u16(entry), type = u16(entry + 2);
        const uint64_t values = big ? u64(entry + 4) : u32(entry + 4);
        // The first value, held in the entry when all values fit there.
        static const uint32_t typeBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
        if (type >= std::size(typeBytes) || typeBytes[type] == 0 || values == 0) continue;
        const bool inside = values <= (big ? 8u : 4u) / typeBytes[type];
        const uint64_t at = inside ? entry + (big ? 12 : 8) : (big ? u64(entry + 12) : u32(entry + 8));
        if (!in.has(size_t(std::min<uint64_t>(at, in.size)), typeBytes[type])) continue;
        const size_t value = size_t(at);
        uint64_t v = 0;
        if (type == 3) v = u16(value);
        else if (type == 4 || type == 13) v = u32(value);
        else if (type == 16) v = u64(value);
        else if (type == 1) v = in.byte(value);
        else continue;
        if (tag == widthTag) fields.width = v, fields.hasWidth = true;
        else if (tag == heightTag) fields.height = v, fields.hasHeight = true;
        else if (tag == 258) fields.bitsPerSample = v;
        else if (tag == 284) fields.planar = v;
        else if (tag == 0xBCC0) fields.imageOffset = v;
        else if (tag == 0xBCC1) fields.imageBytes = v;
    }
    return true;
}

HeaderFacts probeTiff(const Bytes& in) {
    const bool little = in.startsWith("II");
    if (!little && !in.startsWith("MM")) return damaged;
    const uint32_t version = little ? in.little16(2) : in.big16(2);
    const bool big = version == 43;
    if (version != 42 && !big) return damaged;
    if (big && (in.little16(4) != (little ? 8u : 0x800u) || !in.has(0, 16))) return damaged;
    const uint64_t directory = big ? (little ? in.little64(8) : in.big64(8)) : (little ? in.little32(4) : in.big32(4));
    TiffFields fields;
    if (!readFirstDirectory(in, little, big, directory, 256, 257, fields)) return damaged;
    if (!fields.hasWidth || !fields.hasHeight) return damaged;
    if (fields.bitsPerSample > 64 || fields.planar < 1 || fields.planar > 2) return damaged;
    // The loader copies separate planes a whole byte a sample (and asserts so).
    if (fields.planar == 2 && fields.bitsPerSample < 8) return damaged;
    return sized(fields.width, fields.height);
}

// JPEG XR: a TIFF-like directory whose width and height tags are its own.
HeaderFacts probeJxr(const Bytes& in) {
    if (!in.startsWith("II\xbc")) return damaged;
    TiffFields fields;
    if (!readFirstDirectory(in, true, false, in.little32(4), 0xBC80, 0xBC81, fields)) return damaged;
    if (!fields.hasWidth || !fields.hasHeight) return damaged;
    if (fields.imageOffset > in.size || fields.imageBytes > in.size - fields.imageOffset) return damaged;
    return sized(fields.width, fields.height);
}

// OpenEXR: a list of attributes (name, type name, int32 size, value), each list
// ended by a null byte; a multi-part file has one list a part and then an empty
// one. The library reads the values of the types it knows by their own length,
// so a size that disagrees with the value makes it read the rest of the header
// out of step; it also reads past the end of a truncated header for ever.
struct ExrVersion {
    bool multiPart = false, tiledOrDeep = false;
    size_t maxName = 31;  // the longest name the file's names may be
};

// The magic number and the version word: version 2 and only the flags the
// library knows.
bool readExrVersion(const Bytes& in, ExrVersion& version) {
    constexpr uint32_t Magic = 20000630;
    constexpr uint32_t Tiled = 0x200, LongNames = 0x400, Deep = 0x800, MultiPart = 0x1000;
    if (in.size < 8 || in.little32(0) != Magic) return false;
    const uint32_t word = in.little32(4);
    if ((word & 0xFF) != 2 || (word & ~uint32_t(0xFF | Tiled | LongNames | Deep | MultiPart))) return false;
    version.multiPart = word & MultiPart;
    version.tiledOrDeep = word & (Tiled | Deep);
    version.maxName = word & LongNames ? 255 : 31;
    return true;
}

// Skips a null-terminated name without control characters (UTF-8 passes);
// false when it is empty, runs past end or is longer than the file's names may be.
bool skipExrName(const Bytes& in, size_t& at, size_t end, size_t maxName) {
    const size_t start = at;
    for (; at < end && at - start <= maxName; ++at) {
        const uint32_t c = in.byte(at);
        if (c == 0) return ++at, at - start > 1;
        if (c < 0x20 || c == 0x7F) return false;
    }
    return false;
}

// Where one attribute's name, type name and value lie.
struct ExrAttribute {
    size_t name = 0, type = 0, value = 0, end = 0;
    size_t bytes() const { return end - value; }
};

// The attribute at a position: its two names, and a size whose value ends
// before the file does.
bool readExrAttribute(const Bytes& in, size_t at, size_t maxName, ExrAttribute& attribute) {
    attribute.name = at;
    if (!skipExrName(in, at, in.size, maxName)) return false;
    attribute.type = at;
    if (!skipExrName(in, at, in.size, maxName) || !in.has(at, 4)) return false;
    const int64_t valueBytes = signed32(in.little32(at));
    at += 4;
    if (valueBytes < 0 || uint64_t(valueBytes) >= in.size - at) return false;
    attribute.value = at;
    attribute.end = at + size_t(valueBytes);
    return true;
}

// The types the library reads by their own length: the size must be that length.
bool exrSizeFitsType(const Bytes& in, const ExrAttribute& attribute) {
    static const struct { const char* type; uint32_t bytes; } fixedSizes[] = {
        {"box2i", 16}, {"box2f", 16}, {"compression", 1}, {"envmap", 1}, {"lineOrder", 1}, {"float", 4},
        {"double", 8}, {"int", 4}, {"v2i", 8}, {"v2f", 8}, {"v3i", 12}, {"v3f", 12}, {"m33f", 36},
        {"m44f", 64}, {"m33d", 72}, {"m44d", 128}, {"v2d", 16}, {"v3d", 24}, {"tiledesc", 9},
        {"rational", 8}, {"timecode", 8}, {"keycode", 28}, {"chromaticities", 32}, {"deepImageState", 1}};
    for (const auto& fixed : fixedSizes)
        if (in.nameIs(attribute.type, fixed.type)) return attribute.bytes() == fixed.bytes;
    return true;
}

// A channel list: name, pixel type, linear flag and three reserved bytes, two
// sampling rates; a null byte ends it, exactly at the end of the value.
bool exrChannelsFit(const Bytes& in, size_t at, size_t end, size_t maxName) {
    while (at < end && in.byte(at) != 0) {
        if (!skipExrName(in, at, end, maxName) || end - at < 16) return false;
        if (in.little32(at) > 2 || signed32(in.little32(at + 8)) < 1 || signed32(in.little32(at + 12)) < 1)
            return false;
        at += 16;
    }
    return at + 1 == end;
}

// What one part's attributes say of it.
struct ExrPart {
    bool channels = false, window = false, hasCompression = false;
    uint32_t compression = 0;
    int64_t width = 0, height = 0;
};

// A box: the data and display windows must not be empty; the data window is
// the picture's size.
bool readExrWindow(const Bytes& in, const ExrAttribute& attribute, ExrPart& part) {
    const size_t at = attribute.value;
    const int64_t xMin = signed32(in.little32(at)), yMin = signed32(in.little32(at + 4));
    const int64_t xMax = signed32(in.little32(at + 8)), yMax = signed32(in.little32(at + 12));
    const bool data = in.nameIs(attribute.name, "dataWindow");
    if ((data || in.nameIs(attribute.name, "displayWindow")) && (xMax < xMin || yMax < yMin)) return false;
    if (data) part.window = true, part.width = xMax - xMin + 1, part.height = yMax - yMin + 1;
    return true;
}

// Tiles: a width and a height, neither 0; a level mode and a rounding mode the
// library knows.
bool exrTilesValid(const Bytes& in, size_t at) {
    const uint32_t mode = in.byte(at + 8);
    return in.little32(at) != 0 && in.little32(at + 4) != 0 && (mode & 15) <= 2 && (mode >> 4) <= 1;
}

// A string vector: each string led by its length, all within the value.
bool exrStringsFit(const Bytes& in, size_t at, size_t end) {
    while (at < end) {
        if (end - at < 4 || in.little32(at) > end - at - 4) return false;
        at += 4 + in.little32(at);
    }
    return true;
}

// A preview: width and height, then four bytes a pixel, exactly.
bool exrPreviewFits(const Bytes& in, const ExrAttribute& attribute) {
    const size_t at = attribute.value;
    return attribute.bytes() >= 8 &&
           uint64_t(in.little32(at)) * in.little32(at + 4) * 4 == uint64_t(attribute.bytes()) - 8;
}

// One attribute's value by its type; what it says of the part is noted.
bool readExrValue(const Bytes& in, const ExrAttribute& attribute, size_t maxName, ExrPart& part) {
    auto typeIs = [&](const char* type) { return in.nameIs(attribute.type, type); };
    if (!exrSizeFitsType(in, attribute)) return false;
    if (typeIs("chlist")) {
        part.channels |= in.nameIs(attribute.name, "channels");
        return exrChannelsFit(in, attribute.value, attribute.end, maxName);
    }
    if (typeIs("box2i")) return readExrWindow(in, attribute, part);
    if (typeIs("compression")) {
        part.compression = in.byte(attribute.value);
        part.hasCompression = true;
        return part.compression <= 9;
    }
    if (typeIs("lineOrder")) return in.byte(attribute.value) <= 2;
    if (typeIs("tiledesc")) return exrTilesValid(in, attribute.value);
    if (typeIs("stringvector")) return exrStringsFit(in, attribute.value, attribute.end);
    if (typeIs("preview")) return exrPreviewFits(in, attribute);
    return true;
}

// One part's attributes up to the null byte that ends them (at moves past it);
// a part needs its channels, data window and compression.
bool readExrPart(const Bytes& in, size_t& at, size_t maxName, ExrPart& part) {
    while (in.byte(at) != 0) {
        ExrAttribute attribute;
        if (!readExrAttribute(in, at, maxName, attribute) || !readExrValue(in, attribute, maxName, part))
            return false;
        at = attribute.end;
        if (at >= in.size) return false;
    }
    ++at;
    return part.channels && part.window && part.hasCompression;
}

// A scan-line file's offset table follows its header: one 8-byte offset a
// block of lines, the block height set by the compression.
bool exrOffsetTableFits(const Bytes& in, size_t at, const ExrPart& part) {
    static const uint32_t linesPerBlock[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
    const uint32_t lines = linesPerBlock[part.compression];
    return (uint64_t(part.height) + lines - 1) / lines <= (in.size - at) / 8;
}

HeaderFacts probeExr(const Bytes& in) {
    ExrVersion version;
    if (!readExrVersion(in, version)) return damaged;
    HeaderFacts first = unknown;
    size_t at = 8;
    for (int index = 0;; ++index) {
        if (at >= in.size) return damaged;
        if (in.byte(at) == 0) {  // the empty list after the last part
            if (!version.multiPart || index == 0) return damaged;
            ++at;
            break;
        }
        ExrPart part;
        if (!readExrPart(in, at, version.maxName, part)) return damaged;
        if (index == 0) first = sized(uint64_t(part.width), uint64_t(part.height));
        if (!version.multiPart) {
            if (!version.tiledOrDeep && !exrOffsetTableFits(in, at, part)) return damaged;
            break;
        }
    }
    return at < in.size ? first : damaged;
}

// Photoshop: a fixed header, then three sections each led by its length, then
// the compression of the merged picture. The loader's buffers are sized by the
// channel count and the depth, which only take the values below.
HeaderFacts probePsd(const Bytes& in) {
    if (!in.startsWith("8BPS") || !in.has(0, 26)) return damaged;
    const uint32_t version = in.big16(4);
    if (version != 1 && version != 2) return damaged;
    const uint32_t channels = in.big16(12), height = in.big32(14), width = in.big32(18);
    const uint32_t depth = in.big16(22), mode = in.big16(24);
    const uint32_t maxSide = version == 1 ? 30000 : 300000;
    if (channels < 1 || channels > 56 || width < 1 || height < 1 || width > maxSide || height > maxSide)
        return damaged;
    if (depth != 1 && depth != 8 && depth != 16 && depth != 32) return damaged;
    // The channels each colour mode needs at least, and its depths.
    static const struct { uint32_t mode, channels; bool bitmap; } modes[] = {
        {0, 1, true}, {1, 1, false}, {2, 1, false}, {3, 3, false}, {4, 4, false},
        {7, 1, false}, {8, 1, false}, {9, 3, false}};
    const auto* m = std::find_if(std::begin(modes), std::end(modes), [&](const auto& e) { return e.mode == mode; });
    if (m == std::end(modes) || channels < m->channels || m->bitmap != (depth == 1)) return damaged;
    if (mode == 2 && depth != 8) return damaged;
    size_t at = 26;
    // Colour mode data, image resources, layers and masks (8-byte length in big files).
    for (int section = 0; section < 3; ++section) {
        const bool wide = section == 2 && version == 2;
        const uint64_t length = wide ? in.big64(at) : in.big32(at);
        const size_t lengthBytes = wide ? 8 : 4;
        if (!in.has(at, lengthBytes) || length > in.size - at - lengthBytes) return damaged;
        if (section == 0 && mode == 2 && length != 768) return damaged;
        if (section == 1) {
            // Resources: "8BIM", id, an even-padded Pascal name, an even-padded
            // length. Thumbnails are JPEG pictures the loader decodes.
            const size_t end = at + 4 + size_t(length);
            for (size_t r = at + 4; r < end;) {
                if (end - r < 12 || !in.textAt(r, "8BIM")) return damaged;
                const uint32_t id = in.big16(r + 4);
                const size_t name = r + 6, nameBytes = (in.byte(name) + 2) & ~size_t(1);
                if (end - name < nameBytes + 4) return damaged;
                const size_t dataAt = name + nameBytes + 4;
                const uint64_t dataBytes = in.big32(name + nameBytes);
                if (dataBytes > end - dataAt) return damaged;
                if ((id == 1033 || id == 1036) && dataBytes > 28 && in.big32(dataAt) == 1 &&
                    isDamaged(probeJpeg(in.slice(dataAt + 28, size_t(dataBytes) - 28))))
                    return damaged;
                r = dataAt + size_t((dataBytes + 1) & ~uint64_t(1));
            }
        }
        at += lengthBytes + size_t(length);
    }
    if (!in.has(at, 2) || in.big16(at) > 3) return damaged;
    // Run-length rows: a table of each row's coded length, then the rows. The
    // loader unpacks a row until the picture's row is full, checking neither
    // end, so each row's packets must fill exactly its coded length and a row.
    if (in.big16(at) == 1) {
        const size_t entryBytes = version == 2 ? 4 : 2;
        const uint64_t rows = uint64_t(channels) * height;
        const size_t table = at + 2;
        if (rows > (in.size - table) / entryBytes) return damaged;
        const uint64_t rowBytes = (uint64_t(width) * depth + 7) / 8;
        size_t row = size_t(table + rows * entryBytes);
        for (uint64_t r = 0; r < rows; ++r) {
            const uint64_t coded = entryBytes == 4 ? in.big32(size_t(table + 4 * r)) : in.big16(size_t(table + 2 * r));
            if (coded > in.size - row) return damaged;
            uint64_t unpacked = 0;
            const size_t end = row + size_t(coded);
            size_t p = row;
            while (p < end && unpacked <= rowBytes) {
                const uint32_t n = in.byte(p++);
                if (n < 128) unpacked += n + 1, p += n + 1;  // literal bytes
                else if (n > 128) unpacked += 257 - n, ++p;  // one byte repeated
            }
            if (p != end || unpacked != rowBytes) return damaged;
            row += size_t(coded);
        }
    }
    return sized(width, height);
}

// ---- Fixed headers ------------------------------------------------------------------

// Windows and OS/2 bitmaps. The loader reads as many palette entries as the
// header says are used, into a palette the size the depth allows.
HeaderFacts probeBmp(const Bytes& file) {
    // An OS/2 bitmap array: an array header, then the first bitmap's own header,
    // which sizes it (FreeImage reads no bitmap out of an array, but that is its
    // decoder's to say). Array headers nested in each other are refused, however
    // many: no valid file holds them, and FreeImage reads none.
    constexpr int MaxArrayHeaders = 1;
    size_t at = 0;
    for (int arrays = 0; file.textAt(at, "BA"); ++arrays, at += 14)
        if (arrays == MaxArrayHeaders) return damaged;
    const Bytes in = file.from(at);
    if (!in.startsWith("BM") || !in.has(0, 18)) return damaged;
    const uint32_t infoBytes = in.little32(14);
    if (infoBytes < 12 || !in.has(14, infoBytes)) return damaged;
    if (infoBytes == 12) {
        const uint32_t bits = in.little16(24);
        if (bits != 1 && bits != 4 && bits != 8 && bits != 24) return damaged;
        return sized(in.little16(18), in.little16(20));
    }
    const int64_t width = signed32(in.little32(18)), height = signed32(in.little32(22));
    const uint32_t bits = in.little16(28), compression = in.little32(30), used = in.little32(46);
    if (width < 0 || height == INT32_MIN) return damaged;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return damaged;
    if (bits <= 8 && infoBytes >= 36 && used > (1u << bits)) return damaged;
    // Run-length pictures are decoded at the depth of their kind of run.
    if ((compression == 1 && bits != 8) || (compression == 2 && bits != 4) || compression > 6) return damaged;
    return sized(uint64_t(width), uint64_t(height < 0 ? -height : height));
}

// Icons: a directory of entries; the loader reads the first entry's picture,
// a bitmap info header (twice the picture's height, for the mask) or a PNG.
HeaderFacts probeIco(const Bytes& in) {
    const uint32_t type = in.little16(2), count = in.little16(4);
    if (in.little16(0) != 0 || (type != 1 && type != 2) || count == 0 || !in.has(6, 16 * size_t(count)))
        return damaged;
    const uint32_t offset = in.little32(18);
    if (offset < 6 + 16 * size_t(count) || offset >= in.size) return damaged;
    const Bytes picture = in.from(offset);
    if (picture.startsWith("\x89PNG")) return probePng(picture);
    const uint32_t infoBytes = picture.little32(0), bits = picture.little16(14), used = picture.little32(32);
    const int64_t width = signed32(picture.little32(4)), height = signed32(picture.little32(8));
    if (infoBytes < 40 || !picture.has(0, infoBytes) || width < 0 || height < 0) return damaged;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return damaged;
    if (bits <= 8 && used > (1u << bits)) return damaged;
    return sized(uint64_t(width), uint64_t(height / 2));
}

// Truevision: no signature; an 18-byte header, the identification field and the
// colour map. The loader puts the map's entries from its first one on into a
// 256-entry palette.
HeaderFacts probeTarga(const Bytes& in) {
    if (!in.has(0, 18)) return damaged;
    const uint32_t idBytes = in.byte(0), mapType = in.byte(1), imageType = in.byte(2);
    const uint32_t mapFirst = in.little16(3), mapLength = in.little16(5), mapBits = in.byte(7);
    const uint32_t depth = in.byte(16);
    if (mapType > 1) return damaged;
    static const uint32_t types[] = {0, 1, 2, 3, 9, 10, 11, 32, 33};
    if (std::find(std::begin(types), std::end(types), imageType) == std::end(types)) return damaged;
    if (depth != 1 && depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32) return damaged;
    size_t mapBytes = 0;
    if (mapType == 1) {
        if (mapBits != 15 && mapBits != 16 && mapBits != 24 && mapBits != 32) return damaged;
        if (depth <= 8 && mapFirst + mapLength > (1u << depth)) return damaged;
        mapBytes = size_t(mapLength) * ((mapBits + 7) / 8);
    }
    if ((imageType == 1 || imageType == 9) && mapType != 1) return damaged;
    if (!in.has(18, idBytes + mapBytes)) return damaged;
    return sized(in.little16(12), in.little16(14));
}

// ZSoft: the loader decodes each row into a buffer of the header's bytes per
// line and reads the picture's width of pixels out of it.
HeaderFacts probePcx(const Bytes& in) {
    if (!in.has(0, 128) || in.byte(0) != 0x0A || in.byte(1) > 5 || in.byte(2) > 1) return damaged;
    const uint32_t bits = in.byte(3), planes = in.byte(65), lineBytes = in.little16(66);
    const int64_t xMin = in.little16(4), yMin = in.little16(6), xMax = in.little16(8), yMax = in.little16(10);
    if (xMax < xMin || yMax < yMin) return damaged;
    if ((bits != 1 && bits != 2 && bits != 4 && bits != 8) || planes < 1 || planes > 4) return damaged;
    const uint64_t width = uint64_t(xMax - xMin + 1), height = uint64_t(yMax - yMin + 1);
    if (lineBytes < (width * bits + 7) / 8) return damaged;
    return sized(width, height);
}

// Sun raster: the loader reads length / 3 colour map entries into a palette
// the size the depth allows.
HeaderFacts probeRas(const Bytes& in) {
    if (in.big32(0) != 0x59A66A95u || !in.has(0, 32)) return damaged;
    const uint32_t width = in.big32(4), height = in.big32(8), depth = in.big32(12);
    const uint32_t type = in.big32(20), mapType = in.big32(24), mapBytes = in.big32(28);
    if (depth != 1 && depth != 8 && depth != 24 && depth != 32) return damaged;
    if ((type > 5 && type != 0xFFFF) || mapType > 2 || mapBytes > in.size - 32) return damaged;
    if (mapType == 1 && depth <= 8 && mapBytes / 3 > (1u << depth)) return damaged;
    return sized(width, height);
}

// SGI: a 512-byte header; run-length files then hold a table of the start and
// length of every row of every channel.
HeaderFacts probeSgi(const Bytes& in) {
    if (in.big16(0) != 474 || !in.has(0, 512)) return damaged;
    const uint32_t storage = in.byte(2), bytesPerSample = in.byte(3), dimension = in.big16(4);
    const uint32_t width = in.big16(6), height = in.big16(8), channels = in.big16(10);
    if (storage > 1 || (bytesPerSample != 1 && bytesPerSample != 2) || dimension < 1 || dimension > 3)
        return damaged;
    if (dimension == 3 && (channels < 1 || channels > 4)) return damaged;
    if (storage == 1) {
        const uint64_t rows = uint64_t(height) * std::max<uint32_t>(channels, 1);
        if (rows * 8 > in.size - 512) return damaged;
        for (uint64_t r = 0; r < rows; ++r) {
            const uint64_t start = in.big32(size_t(512 + 4 * r)), length = in.big32(size_t(512 + 4 * (rows + r)));
            if (start > in.size || length > in.size - start) return damaged;
        }
    }
    return sized(width, height);
}

// Wireless bitmap: type 0, a fixed header byte, then width and height as
// multi-byte integers (seven bits a byte, the top bit saying more follow).
HeaderFacts probeWbmp(const Bytes& in) {
    size_t at = 0;
    auto multiByte = [&](uint64_t& value) {
        value = 0;
        for (int n = 0; n < 5; ++n, ++at) {
            if (at >= in.size) return false;
            value = value << 7 | (in.byte(at) & 0x7F);
            if (!(in.byte(at) & 0x80)) return ++at, true;
        }
        return false;
    };
    uint64_t type = 0, width = 0, height = 0;
    if (!multiByte(type) || type != 0 || at >= in.size) return damaged;
    if (in.byte(at++) & 0x80) {  // extension headers, each byte's top bit saying more follow
        while (at < in.size && (in.byte(at) & 0x80)) ++at;
        ++at;
    }
    if (!multiByte(width) || !multiByte(height)) return damaged;
    return sized(width, height);
}

// Amiga interchange: "FORM", its length, "ILBM" or "PBM ", then chunks; the
// bitmap header gives the size and the number of bit planes.
HeaderFacts probeIff(const Bytes& in) {
    if (!in.startsWith("FORM") || (!in.textAt(8, "ILBM") && !in.textAt(8, "PBM "))) return damaged;
    const uint64_t formBytes = in.big32(4);
    if (formBytes < 4 || formBytes > in.size - 8) return damaged;
    const size_t end = size_t(8 + formBytes);
    HeaderFacts header = damaged;
    for (size_t at = 12; at < end;) {
        if (end - at < 8 || in.big32(at + 4) > end - at - 8) return damaged;
        const uint32_t bytes = in.big32(at + 4);
        if (in.textAt(at, "BMHD")) {
            const uint32_t planes = in.byte(at + 16);
            if (bytes < 20 || planes == 0 || (planes > 8 && planes != 24 && planes != 32)) return damaged;
            header = sized(in.big16(at + 8), in.big16(at + 10));
        }
        if (in.textAt(at, "BODY")) return header;
        at += 8 + size_t(bytes) + (bytes & 1);
    }
    return damaged;
}

// Photo CD: the loader reads the base picture, 768 x 512 luma and chroma
// samples at a fixed place.
HeaderFacts probePcd(const Bytes& in) {
    constexpr size_t BaseEnd = 0x30000 + 768 * 512 * 3 / 2;
    if (in.size < BaseEnd) return damaged;
    return sized(768, 512);
}

// Koala: the C64 load address (optional) and 10001 bytes of fixed layout.
HeaderFacts probeKoala(const Bytes& in) {
    if (in.size < 10001) return damaged;
    return sized(320, 200);
}

// Dr. Halo: width, height and a reserved word.
HeaderFacts probeCut(const Bytes& in) {
    if (!in.has(0, 6)) return damaged;
    return sized(in.little16(0), in.little16(2));
}

HeaderFacts probeDds(const Bytes& in) {
    if (!in.startsWith("DDS ") || !in.has(0, 128) || in.little32(4) != 124) return damaged;
    return sized(in.little32(16), in.little32(12));
}

// FreeImage loads the first frame at its own size, whatever the logical screen
// says, so the frame's image descriptor is the size that counts. Its code size
// sets the decoder's first code table entries.
HeaderFacts probeGif(const Bytes& in) {
    if (in.size < 13 || !in.startsWith("GIF8")) return damaged;
    size_t at = 13;
    if (in.byte(10) & 0x80) at += size_t(3) << ((in.byte(10) & 7) + 1);  // global colour table
    while (at < in.size) {
        if (in.byte(at) == 0x2C) {
            if (!in.has(at, 10)) return damaged;
            size_t codeSize = at + 10;
            if (in.byte(at + 9) & 0x80) codeSize += size_t(3) << ((in.byte(at + 9) & 7) + 1);
            // A file cut before the code size is the decoder's to refuse.
            if (in.has(codeSize, 1) && (in.byte(codeSize) == 0 || in.byte(codeSize) > 11)) return damaged;
            return sized(in.little16(at + 5), in.little16(at + 7));
        }
        if (in.byte(at) != 0x21) return damaged;
        at += 2;  // extension introducer and label, then sub-blocks up to an empty one
        while (at < in.size && in.byte(at) != 0) at += in.byte(at) + 1;
        ++at;
    }
    return damaged;
}

// JPEG 2000 codestream: the SIZ segment right after the start. The decoder
// keeps a record for every tile. Fields a truncated segment lacks are left to
// the decoder; those present must be valid.
HeaderFacts probeJ2k(const Bytes& in) {
    if (in.big32(0) != 0xFF4FFF51u || !in.has(0, 24)) return damaged;
    const uint64_t width = in.big32(8), height = in.big32(12), x0 = in.big32(16), y0 = in.big32(20);
    if (x0 >= width || y0 >= height) return damaged;
    if (in.has(0, 40)) {
        const uint64_t tileWidth = in.big32(24), tileHeight = in.big32(28);
        const uint64_t tileX0 = in.big32(32), tileY0 = in.big32(36);
        if (tileWidth == 0 || tileHeight == 0) return damaged;
        if (tileX0 > x0 || tileY0 > y0 || tileX0 + tileWidth <= x0 || tileY0 + tileHeight <= y0) return damaged;
        // Tile indices are 16-bit.
        const uint64_t across = (width - tileX0 + tileWidth - 1) / tileWidth;
        const uint64_t down = (height - tileY0 + tileHeight - 1) / tileHeight;
        if (across * down > 65535) return damaged;
    }
    if (in.has(0, 42)) {
        const uint32_t components = in.big16(40);
        if (components < 1 || components > 16384 || in.big16(4) != 38 + 3 * components) return damaged;
        for (uint32_t c = 0; c < components && in.has(42 + 3 * size_t(c), 3); ++c) {
            const size_t at = 42 + 3 * size_t(c);
            if ((in.byte(at) & 0x7F) + 1 > 38 || in.byte(at + 1) == 0 || in.byte(at + 2) == 0) return damaged;
        }
    }
    return sized(width - x0, height - y0);
}

// JP2: boxes (32-bit length, type; length 1 says a 64-bit one follows, 0 the
// rest of the file). The codestream's own header sizes the picture.
HeaderFacts probeJp2(const Bytes& in) {
    for (size_t at = 0; at < in.size;) {
        uint64_t length = in.big32(at);
        size_t head = 8;
        if (length == 1) length = in.big64(at + 8), head = 16;
        if (length == 0) length = in.size - at;
        if (!in.has(at, head) || length < head || length > in.size - at) return damaged;
        if (in.textAt(at + 4, "jp2c")) return probeJ2k(in.slice(at + head, size_t(length) - head));
        at += size_t(length);
    }
    return damaged;
}

// WebP: a RIFF file of the "VP8 " (lossy), "VP8L" (lossless) or "VP8X"
// (extended) kind, the size in the first chunk.
HeaderFacts probeWebp(const Bytes& in) {
    if (!in.startsWith("RIFF") || !in.textAt(8, "WEBP") || !in.has(0, 30)) return damaged;
    const uint64_t riffBytes = in.little32(4), chunkBytes = in.little32(16);
    if (riffBytes < 4 + 8 + chunkBytes || riffBytes > in.size - 8) return damaged;
    if (in.textAt(12, "VP8 ")) {
        if (in.byte(23) != 0x9D || in.byte(24) != 0x01 || in.byte(25) != 0x2A) return damaged;
        return sized(in.little16(26) & 0x3FFF, in.little16(28) & 0x3FFF);
    }
    if (in.textAt(12, "VP8L")) {
        if (in.byte(20) != 0x2F) return damaged;
        const uint32_t bits = in.little32(21);
        return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (in.textAt(12, "VP8X")) {
        const uint32_t width = in.little16(24) | in.byte(26) << 16, height = in.little16(27) | in.byte(29) << 16;
        return sized(uint64_t(width) + 1, uint64_t(height) + 1);
    }
    return damaged;
}

// The opcodes of a version 2 picture up to its first pixel map, as far as their
// lengths are known: the pixel map's depth, row length and colour table steer
// the loader, which reads the table into a palette the depth's size and each
// row's pixels out of a buffer of the row length.
bool pictPixelMapFits(const Bytes& in, size_t at) {
    static const struct { uint32_t opcode, bytes; } fixed[] = {
        {0x0000, 0}, {0x0002, 8}, {0x0003, 2}, {0x0004, 1}, {0x0005, 2}, {0x0007, 4}, {0x0008, 2}, {0x0009, 8},
        {0x000A, 8}, {0x000D, 2}, {0x001A, 6}, {0x001B, 6}, {0x001E, 0}, {0x00A0, 2}, {0x0C00, 24}};
    while (in.has(at, 2)) {
        const uint32_t opcode = in.big16(at);
        at += 2;
        const auto* f = std::find_if(std::begin(fixed), std::end(fixed), [&](const auto& e) { return e.opcode == opcode; });
        if (f != std::end(fixed)) {
            at += (f->bytes + 1) & ~1u;
            continue;
        }
        if (opcode == 0x0001) {  // clipping region, its length first
            if (in.big16(at) < 2) return false;
            at += (in.big16(at) + 1) & ~1u;
            continue;
        }
        if (opcode == 0x00A1) {  // long comment: kind, length, text
            at += (4 + in.big16(at + 2) + 1) & ~1u;
            continue;
        }
        const bool direct = opcode == 0x009A || opcode == 0x009B;
        if (!direct && opcode != 0x0090 && opcode != 0x0091 && opcode != 0x0098 && opcode != 0x0099) return true;
        if (direct) at += 4;  // base address
        if (!in.has(at, 10)) return false;
        const uint32_t rowBytes = in.big16(at) & 0x3FFF;
        const int64_t width = int64_t(signed16(in.big16(at + 8))) - signed16(in.big16(at + 4));
        const int64_t height = int64_t(signed16(in.big16(at + 6))) - signed16(in.big16(at + 2));
        if (width <= 0 || height <= 0) return false;
        if (!(in.big16(at) & 0x8000)) return direct ? false : rowBytes >= (uint64_t(width) + 7) / 8;
        if (!in.has(at, direct ? 46 : 54)) return false;
        const uint32_t pixelBits = in.big16(at + 28), components = in.big16(at + 30);
        if (pixelBits != 1 && pixelBits != 2 && pixelBits != 4 && pixelBits != 8 && pixelBits != 16 && pixelBits != 32)
            return false;
        if (components < 1 || components > 4) return false;
        if (rowBytes < (uint64_t(width) * pixelBits + 7) / 8) return false;
        if (direct || pixelBits > 8) return true;
        const uint64_t colours = uint64_t(in.big16(at + 52)) + 1;  // the table holds its size less one
        return colours <= (1u << pixelBits) && in.has(at + 54, size_t(colours) * 8);
    }
    return false;
}

// Macintosh picture: a 512-byte preamble, the picture's size word and frame,
// then the version opcode. The loader reads opcodes until the end opcode and
// takes the end of the file for padding, so both must be there.
HeaderFacts probePict(const Bytes& in) {
    constexpr size_t Frame = 512 + 2;
    if (!in.has(Frame, 8)) return damaged;
    size_t at = Frame + 8;
    while (at < in.size && in.byte(at) == 0) ++at;
    if (in.byte(at) != 0x11) return damaged;
    const uint32_t version = in.byte(at + 1);
    if (version == 2) {
        if (in.byte(at + 2) != 0xFF) return damaged;
        // Version 2 opcodes are words on even positions from the version opcode's.
        bool end = false;
        for (size_t op = at + 3; op + 1 < in.size && !end; op += 2) end = in.byte(op) == 0 && in.byte(op + 1) == 0xFF;
        if (!end) return damaged;
    } else if (version != 1 || in.find("\xff", at + 2) == in.size) {
        return damaged;
    }
    const int64_t top = signed16(in.big16(Frame)), left = signed16(in.big16(Frame + 2));
    const int64_t bottom = signed16(in.big16(Frame + 4)), right = signed16(in.big16(Frame + 6));
    if (bottom <= top || right <= left) return damaged;
    if (version == 2 && !pictPixelMapFits(in, at + 3)) return damaged;
    return sized(uint64_t(right - left), uint64_t(bottom - top));
}

HeaderFacts probeAs(int fif, const Bytes& in) {
    if (in.size == 0) return damaged;
    switch (fif) {
    case FIF_BMP: return probeBmp(in);
    case FIF_ICO: return probeIco(in);
    case FIF_JPEG: return probeJpeg(in);
    case FIF_JNG: return probePngFamily(in, true);
    case FIF_MNG: return probePngFamily(in, false);
    case FIF_KOALA: return probeKoala(in);
    case FIF_LBM: return probeIff(in);
    case FIF_PBM:
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW: return probePnm(in);
    case FIF_PFM: return probePfm(in);
    case FIF_PCD: return probePcd(in);
    case FIF_PCX: return probePcx(in);
    case FIF_PNG: return probePng(in);
    case FIF_RAS: return probeRas(in);
    case FIF_TARGA: return probeTarga(in);
    case FIF_TIFF: return probeTiff(in);
    case FIF_WBMP: return probeWbmp(in);
    case FIF_PSD: return probePsd(in);
    case FIF_CUT: return probeCut(in);
    case FIF_XBM: return probeXbm(in);
    case FIF_XPM: return probeXpm(in);
    case FIF_DDS: return probeDds(in);
    case FIF_GIF: return probeGif(in);
    case FIF_HDR: return probeHdr(in);
    case FIF_SGI: return probeSgi(in);
    case FIF_EXR: return probeExr(in);
    case FIF_J2K: return probeJ2k(in);
    case FIF_JP2: return probeJp2(in);
    case FIF_PICT: return probePict(in);
    case FIF_WEBP: return probeWebp(in);
    case FIF_JXR: return probeJxr(in);
    // Fax data has no header (its height is what the rows decode to), and camera
    // raw files come in too many containers: their decoders decide.
    case FIF_FAXG3:
    case FIF_RAW:
    default: return unknown;
    }
}

}  // namespace

HeaderFacts probeHeader(int fif, const unsigned char* bytes, size_t size) {
    Source source(bytes, size);
    return probeAs(fif, Bytes(source, size));
}

HeaderFacts probeHeader(int fif, int fd, size_t size) {
    Source source(fd, size);
    // The first and the last window first: a file that reads short of its length
    // shows it before any check trusts the length.
    if (size > 0) source.byte(0), source.byte(size - 1);
    const HeaderFacts facts = probeAs(fif, Bytes(source, size));
    // A read error ends what can be read: the file is judged as if it ended there.
    const size_t readable = source.readableEnd();
    return readable < size ? probeAs(fif, Bytes(source, readable)) : facts;
}
