// Picture files built as bytes: small valid files of the formats FreeImage reads
// but cannot write, files FreeImage writes into memory, and hostile variants of
// them. Shared by the header tests and the fuzz harness.
#ifndef HOSTILEFILES_H
#define HOSTILEFILES_H

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <FreeImage.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

namespace hostile {

// ---- Memory of this process ---------------------------------------------------------

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:", "VmSize:").
inline long statusKiB(const char* field) {
    long kib = 0;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const size_t n = std::strlen(field);
        while (std::fgets(line, sizeof line, status))
            if (std::strncmp(line, field, n) == 0) kib = std::atol(line + n + 1);
        std::fclose(status);
    }
    return kib;
}

// Starts the peak resident memory (VmHWM) afresh from the present one.
inline void resetPeakResident() {
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

// The largest peak resident memory of the child processes that ended, in KiB.
inline long largestChildKiB() {
    rusage usage{};
    return getrusage(RUSAGE_CHILDREN, &usage) == 0 ? usage.ru_maxrss : 0;
}

// ---- Byte writing ------------------------------------------------------------------

inline void little(QByteArray& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.append(char((v >> (8 * i)) & 0xFF));
}
inline void big(QByteArray& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.append(char((v >> (8 * i)) & 0xFF));
}
inline QByteArray zeros(int count) { return QByteArray(count, '\0'); }

// Overwrites bytes at a position (the bytes must lie within).
inline QByteArray patched(QByteArray bytes, int at, const QByteArray& with) {
    bytes.replace(at, with.size(), with);
    return bytes;
}
inline QByteArray bigBytes(uint64_t v, int bytes) {
    QByteArray out;
    big(out, v, bytes);
    return out;
}
inline QByteArray littleBytes(uint64_t v, int bytes) {
    QByteArray out;
    little(out, v, bytes);
    return out;
}

// A sample of pixel (x, y) and channel c, the same in every builder.
inline uint8_t sample(int x, int y, int c) { return uint8_t(x * 37 + y * 11 + c * 80); }

// ---- Files FreeImage writes ------------------------------------------------------------

// A picture of the given type and depth with a pattern of samples.
inline FIBITMAP* patternPicture(FREE_IMAGE_TYPE type, int width, int height, int bpp) {
    FIBITMAP* bitmap = FreeImage_AllocateT(type, width, height, bpp);
    if (!bitmap) return nullptr;
    const unsigned line = FreeImage_GetLine(bitmap);
    for (int y = 0; y < height; ++y) {
        BYTE* row = FreeImage_GetScanLine(bitmap, y);
        if (type == FIT_RGBF || type == FIT_RGBAF || type == FIT_FLOAT) {
            auto* f = reinterpret_cast<float*>(row);
            for (unsigned i = 0; i < line / 4; ++i) f[i] = float(sample(int(i), y, 0)) / 64.0f;
        } else {
            for (unsigned i = 0; i < line; ++i) row[i] = sample(int(i), y, 1);
        }
    }
    if (bpp <= 8 && type == FIT_BITMAP) {
        RGBQUAD* palette = FreeImage_GetPalette(bitmap);
        for (unsigned i = 0; i < FreeImage_GetColorsUsed(bitmap); ++i)
            palette[i] = {BYTE(i * 3), BYTE(255 - i), BYTE(i * 7), 0};
    }
    return bitmap;
}

// The bytes FreeImage writes for a picture in a format; empty when it cannot.
// Some writers only write to files.
inline QByteArray savedBytes(FIBITMAP* bitmap, FREE_IMAGE_FORMAT fif, int flags = 0) {
    QByteArray bytes;
    if (!bitmap) return bytes;
    if (FIMEMORY* memory = FreeImage_OpenMemory()) {
        if (FreeImage_SaveToMemory(fif, bitmap, memory, flags)) {
            BYTE* data = nullptr;
            DWORD size = 0;
            if (FreeImage_AcquireMemory(memory, &data, &size))
                bytes = QByteArray(reinterpret_cast<const char*>(data), int(size));
        }
        FreeImage_CloseMemory(memory);
    }
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("picture")));
    if (bytes.isEmpty() && dir.isValid() && FreeImage_Save(fif, bitmap, path.constData(), flags)) {
        QFile file(QFile::decodeName(path));
        if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
    }
    FreeImage_Unload(bitmap);
    return bytes;
}

// ---- Files FreeImage writes, of every format it can write ----------------------------

// A picture FreeImage writes: format, pixel type, size, depth and save flags.
struct WrittenKind {
    const char* label;
    FREE_IMAGE_FORMAT fif;
    FREE_IMAGE_TYPE type;
    int width, height, bpp, flags;
};

// Several sizes, depths and compressions a format. (FreeImage's JPEG XR writer
// fails on this system, hence none of those.)
inline const QList<WrittenKind>& writtenKinds() {
    static const QList<WrittenKind> kinds = {
        {"bmp 24", FIF_BMP, FIT_BITMAP, 40, 30, 24, 0},
        {"bmp 32", FIF_BMP, FIT_BITMAP, 5, 3, 32, 0},
        {"bmp 8", FIF_BMP, FIT_BITMAP, 7, 5, 8, 0},
        {"bmp 4", FIF_BMP, FIT_BITMAP, 11, 3, 4, 0},
        {"bmp 1", FIF_BMP, FIT_BITMAP, 17, 3, 1, 0},
        {"ico 24", FIF_ICO, FIT_BITMAP, 16, 16, 24, 0},
        {"ico 32", FIF_ICO, FIT_BITMAP, 48, 48, 32, 0},
        {"ico 8", FIF_ICO, FIT_BITMAP, 32, 32, 8, 0},
        {"ico 256 png", FIF_ICO, FIT_BITMAP, 256, 256, 32, 0},
        {"jpeg", FIF_JPEG, FIT_BITMAP, 40, 30, 24, 0},
        {"jpeg progressive", FIF_JPEG, FIT_BITMAP, 33, 17, 24, JPEG_PROGRESSIVE},
        {"jpeg 444", FIF_JPEG, FIT_BITMAP, 9, 9, 24, JPEG_SUBSAMPLING_444 | JPEG_OPTIMIZE},
        {"jpeg grey", FIF_JPEG, FIT_BITMAP, 13, 7, 8, 0},
        {"jng", FIF_JNG, FIT_BITMAP, 20, 12, 24, 0},
        {"jng alpha", FIF_JNG, FIT_BITMAP, 20, 12, 32, 0},
        {"pbm", FIF_PBM, FIT_BITMAP, 17, 5, 1, PNM_SAVE_ASCII},
        {"pbm raw", FIF_PBMRAW, FIT_BITMAP, 17, 5, 1, 0},
        {"pgm", FIF_PGM, FIT_BITMAP, 6, 5, 8, PNM_SAVE_ASCII},
        {"pgm raw", FIF_PGMRAW, FIT_BITMAP, 6, 5, 8, 0},
        {"ppm", FIF_PPM, FIT_BITMAP, 6, 5, 24, PNM_SAVE_ASCII},
        {"ppm raw", FIF_PPMRAW, FIT_BITMAP, 6, 5, 24, 0},
        {"ppm 16", FIF_PPMRAW, FIT_RGB16, 6, 5, 48, 0},
        {"png 24", FIF_PNG, FIT_BITMAP, 40, 30, 24, 0},
        {"png 8", FIF_PNG, FIT_BITMAP, 7, 5, 8, 0},
        {"png 1", FIF_PNG, FIT_BITMAP, 9, 4, 1, 0},
        {"png 32 interlaced", FIF_PNG, FIT_BITMAP, 9, 4, 32, PNG_INTERLACED},
        {"png 16", FIF_PNG, FIT_RGB16, 5, 4, 48, 0},
        {"tga 24", FIF_TARGA, FIT_BITMAP, 40, 30, 24, 0},
        {"tga 32 rle", FIF_TARGA, FIT_BITMAP, 9, 7, 32, TARGA_SAVE_RLE},
        {"tga 8", FIF_TARGA, FIT_BITMAP, 9, 7, 8, 0},
        {"tiff 24", FIF_TIFF, FIT_BITMAP, 40, 30, 24, TIFF_NONE},
        {"tiff lzw", FIF_TIFF, FIT_BITMAP, 9, 7, 24, TIFF_LZW},
        {"tiff deflate", FIF_TIFF, FIT_BITMAP, 9, 7, 32, TIFF_DEFLATE},
        {"tiff packbits 8", FIF_TIFF, FIT_BITMAP, 9, 7, 8, TIFF_PACKBITS},
        {"tiff g4", FIF_TIFF, FIT_BITMAP, 17, 7, 1, TIFF_CCITTFAX4},
        {"tiff jpeg", FIF_TIFF, FIT_BITMAP, 16, 16, 24, TIFF_JPEG},
        {"tiff 16", FIF_TIFF, FIT_RGB16, 9, 7, 48, 0},
        {"tiff float", FIF_TIFF, FIT_RGBF, 9, 7, 96, 0},
        {"wbmp", FIF_WBMP, FIT_BITMAP, 17, 9, 1, 0},
        {"wbmp wide", FIF_WBMP, FIT_BITMAP, 300, 3, 1, 0},
        {"psd 24", FIF_PSD, FIT_BITMAP, 20, 12, 24, 0},
        {"psd 32", FIF_PSD, FIT_BITMAP, 20, 12, 32, 0},
        {"psb", FIF_PSD, FIT_BITMAP, 20, 12, 24, PSD_PSB},
        {"psd 16", FIF_PSD, FIT_RGB16, 5, 4, 48, 0},
        {"xpm 24", FIF_XPM, FIT_BITMAP, 7, 5, 24, 0},
        {"xpm 8", FIF_XPM, FIT_BITMAP, 7, 5, 8, 0},
        {"gif", FIF_GIF, FIT_BITMAP, 40, 30, 8, 0},
        {"hdr", FIF_HDR, FIT_RGBF, 40, 30, 96, 0},
        {"hdr narrow", FIF_HDR, FIT_RGBF, 5, 4, 96, 0},
        {"exr", FIF_EXR, FIT_RGBF, 40, 30, 96, EXR_FLOAT | EXR_NONE},
        {"exr half zip", FIF_EXR, FIT_RGBF, 40, 30, 96, EXR_ZIP},
        {"exr piz", FIF_EXR, FIT_RGBF, 9, 70, 96, EXR_PIZ},
        {"exr pxr24", FIF_EXR, FIT_RGBF, 9, 7, 96, EXR_PXR24},
        {"exr b44", FIF_EXR, FIT_RGBF, 9, 7, 96, EXR_B44},
        {"exr rgba", FIF_EXR, FIT_RGBAF, 9, 7, 128, EXR_FLOAT},
        // The writer's default of six resolutions needs 32 pixels a side.
        {"j2k", FIF_J2K, FIT_BITMAP, 64, 48, 24, 0},
        {"j2k 32", FIF_J2K, FIT_BITMAP, 64, 64, 32, 0},
        {"j2k 16", FIF_J2K, FIT_RGB16, 33, 33, 48, 0},
        {"jp2", FIF_JP2, FIT_BITMAP, 64, 48, 24, 0},
        {"jp2 32", FIF_JP2, FIT_BITMAP, 40, 36, 32, 0},
        {"pfm", FIF_PFM, FIT_RGBF, 9, 7, 96, 0},
        {"pfm grey", FIF_PFM, FIT_FLOAT, 9, 7, 32, 0},
        {"webp lossy", FIF_WEBP, FIT_BITMAP, 40, 30, 24, 0},
        {"webp lossless", FIF_WEBP, FIT_BITMAP, 9, 7, 24, WEBP_LOSSLESS},
        {"webp alpha", FIF_WEBP, FIT_BITMAP, 9, 7, 32, 0},
    };
    return kinds;
}

inline QByteArray writtenFile(const WrittenKind& kind) {
    return savedBytes(patternPicture(kind.type, kind.width, kind.height, kind.bpp), kind.fif, kind.flags);
}

// A baseline or progressive JPEG of a pattern.
inline QByteArray jpegFile(int width, int height, bool progressive) {
    return savedBytes(patternPicture(FIT_BITMAP, width, height, 24), FIF_JPEG,
                      JPEG_QUALITYNORMAL | (progressive ? JPEG_PROGRESSIVE : 0));
}

// The position of the first JPEG frame header (SOF0 to SOF15), or -1.
inline int jpegFrameAt(const QByteArray& jpeg) {
    for (int at = 2; at + 3 < jpeg.size();) {
        const auto marker = uint8_t(jpeg[at + 1]);
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return at;
        at += 2 + (uint8_t(jpeg[at + 2]) << 8 | uint8_t(jpeg[at + 3]));
    }
    return -1;
}

// ---- Chunked files ---------------------------------------------------------------------

inline uint32_t crc32(const QByteArray& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        crc ^= uint8_t(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// A PNG-style chunk: length, type, data, CRC of type and data.
inline QByteArray pngChunk(const char* type, const QByteArray& data) {
    QByteArray chunk;
    big(chunk, uint32_t(data.size()), 4);
    const QByteArray body = QByteArray(type, 4) + data;
    chunk += body;
    big(chunk, crc32(body), 4);
    return chunk;
}

// The chunks of an 8-bit RGB PNG of a pattern (no signature).
inline QByteArray pngChunks(int width, int height) {
    QByteArray header;
    big(header, uint32_t(width), 4);
    big(header, uint32_t(height), 4);
    header.append("\x08\x02\x00\x00\x00", 5);
    QByteArray rows;
    for (int y = 0; y < height; ++y) {
        rows.append('\0');
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) rows.append(char(sample(x, y, c)));
    }
    // qCompress writes a zlib stream after its own 4-byte length.
    return pngChunk("IHDR", header) + pngChunk("IDAT", qCompress(rows).mid(4)) + pngChunk("IEND", QByteArray());
}

// An MNG holding one PNG picture.
inline QByteArray mngFile(int width, int height) {
    QByteArray header;
    big(header, uint32_t(width), 4);
    big(header, uint32_t(height), 4);
    big(header, 1, 4);  // ticks a second
    header += zeros(12);
    big(header, 1, 4);  // simplicity profile: valid
    return QByteArray("\x8aMNG\r\n\x1a\n", 8) + pngChunk("MHDR", header) + pngChunks(width, height) +
           pngChunk("MEND", QByteArray());
}

// A JNG: its header and the JPEG's bytes in one JDAT chunk.
inline QByteArray jngFile(int width, int height) {
    QByteArray header;
    big(header, uint32_t(width), 4);
    big(header, uint32_t(height), 4);
    header.append("\x0a\x08\x08\x00\x00\x00\x00\x00", 8);  // colour, 8 bits, baseline, no alpha
    return QByteArray("\x8bJNG\r\n\x1a\n", 8) + pngChunk("JHDR", header) +
           pngChunk("JDAT", jpegFile(width, height, false)) + pngChunk("IEND", QByteArray());
}

// An interleaved bitmap of 8 uncompressed bit planes and a grey palette.
inline QByteArray iffFile(int width, int height, int planes = 8) {
    QByteArray header;
    big(header, uint32_t(width), 2);
    big(header, uint32_t(height), 2);
    header += zeros(4);
    header.append(char(planes));
    header.append("\x00\x00\x00\x00\x00\x0a\x0b", 7);  // masking, compression, pad, transparent, aspect
    big(header, uint32_t(width), 2);
    big(header, uint32_t(height), 2);
    QByteArray palette;
    for (int i = 0; i < (1 << (planes > 8 ? 8 : planes)); ++i) palette.append(3, char(i));
    const int rowBytes = (width + 15) / 16 * 2;
    QByteArray body;
    for (int y = 0; y < height; ++y)
        for (int p = 0; p < planes; ++p)
            for (int b = 0; b < rowBytes; ++b) body.append(char(sample(b, y, p)));
    auto chunk = [](const char* type, const QByteArray& data) {
        QByteArray out(type, 4);
        big(out, uint32_t(data.size()), 4);
        out += data;
        if (data.size() % 2) out.append('\0');
        return out;
    };
    const QByteArray form = QByteArray("ILBM") + chunk("BMHD", header) + chunk("CMAP", palette) + chunk("BODY", body);
    QByteArray file("FORM");
    big(file, uint32_t(form.size()), 4);
    return file + form;
}

// ---- Fixed headers ---------------------------------------------------------------------

// ZSoft PCX, 24 bits in three planes, run-length coded.
inline QByteArray pcxFile(int width, int height) {
    const int lineBytes = (width + 1) & ~1;
    QByteArray file;
    file.append("\x0a\x05\x01\x08", 4);
    little(file, 0, 4);
    little(file, uint32_t(width - 1), 2);
    little(file, uint32_t(height - 1), 2);
    little(file, 72, 2);
    little(file, 72, 2);
    file += zeros(49);
    file.append('\x03');
    little(file, uint32_t(lineBytes), 2);
    little(file, 1, 2);
    file += zeros(128 - file.size());
    for (int y = 0; y < height; ++y)
        for (int c = 0; c < 3; ++c)
            for (int x = 0; x < lineBytes; ++x) {
                const uint8_t v = x < width ? sample(x, y, c) : 0;
                if (v >= 0xC0) file.append('\xc1');
                file.append(char(v));
            }
    return file;
}

// Sun raster, 24 bits, rows padded to 16 bits.
inline QByteArray rasFile(int width, int height) {
    const int rowBytes = (width * 3 + 1) & ~1;
    QByteArray file;
    big(file, 0x59A66A95u, 4);
    big(file, uint32_t(width), 4);
    big(file, uint32_t(height), 4);
    big(file, 24, 4);
    big(file, uint32_t(rowBytes * height), 4);
    big(file, 1, 4);
    big(file, 0, 4);
    big(file, 0, 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) file.append(char(sample(x, y, c)));
        if (width * 3 % 2) file.append('\0');
    }
    return file;
}

// Dr. Halo: each row its byte count, one literal run (width < 128) and a zero.
inline QByteArray cutFile(int width, int height) {
    QByteArray file;
    little(file, uint32_t(width), 2);
    little(file, uint32_t(height), 2);
    little(file, 0, 2);
    for (int y = 0; y < height; ++y) {
        little(file, uint32_t(width + 2), 2);
        file.append(char(width));
        for (int x = 0; x < width; ++x) file.append(char(sample(x, y, 0)));
        file.append('\0');
    }
    return file;
}

// DirectDraw surface: 32-bit RGBA, or DXT1 blocks.
inline QByteArray ddsFile(int width, int height, bool dxt1) {
    QByteArray file("DDS ");
    little(file, 124, 4);
    little(file, dxt1 ? 0x81007 : 0x100F, 4);
    little(file, uint32_t(height), 4);
    little(file, uint32_t(width), 4);
    little(file, dxt1 ? uint32_t((width + 3) / 4 * ((height + 3) / 4) * 8) : uint32_t(width * 4), 4);
    file += zeros(4 + 4 + 44);
    little(file, 32, 4);
    if (dxt1) {
        little(file, 4, 4);
        file.append("DXT1");
        file += zeros(20);
    } else {
        little(file, 0x41, 4);
        little(file, 0, 4);
        little(file, 32, 4);
        little(file, 0x00FF0000, 4);
        little(file, 0x0000FF00, 4);
        little(file, 0x000000FF, 4);
        little(file, 0xFF000000, 4);
    }
    little(file, 0x1000, 4);
    file += zeros(16);
    const int pixelBytes = dxt1 ? (width + 3) / 4 * ((height + 3) / 4) * 8 : width * height * 4;
    for (int i = 0; i < pixelBytes; ++i) file.append(char(sample(i, i / 7, 2)));
    return file;
}

// SGI, 8-bit RGB, verbatim or run-length coded (one literal run a row).
inline QByteArray sgiFile(int width, int height, bool runLength) {
    QByteArray file;
    big(file, 474, 2);
    file.append(char(runLength ? 1 : 0));
    file.append('\x01');
    big(file, 3, 2);
    big(file, uint32_t(width), 2);
    big(file, uint32_t(height), 2);
    big(file, 3, 2);
    big(file, 0, 4);
    big(file, 255, 4);
    file += zeros(512 - file.size());
    if (!runLength) {
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) file.append(char(sample(x, y, c)));
        return file;
    }
    const int rows = 3 * height, rowBytes = width + 2;  // one literal run (width < 128) and its end
    const int first = 512 + 8 * rows;
    for (int r = 0; r < rows; ++r) big(file, uint32_t(first + r * rowBytes), 4);
    for (int r = 0; r < rows; ++r) big(file, uint32_t(rowBytes), 4);
    for (int r = 0; r < rows; ++r) {
        file.append(char(0x80 | width));
        for (int x = 0; x < width; ++x) file.append(char(sample(x, r % height, r / height)));
        file.append('\0');
    }
    return file;
}

// Koala: the load address and 10001 bytes of bitmap, screen and colour memory.
inline QByteArray koalaFile() {
    QByteArray file("\x00\x60", 2);
    for (int i = 0; i < 10001; ++i) file.append(char(sample(i, i / 40, 0)));
    return file;
}

// Photo CD: the base picture's samples at their fixed place.
inline QByteArray pcdFile() {
    QByteArray file = zeros(0x30000 + 768 * 512 * 3 / 2);
    file.replace(0x800, 7, "PCD_IPI");
    for (int i = 0x30000; i < file.size(); i += 97) file[i] = char(sample(i, 1, 2));
    return file;
}

// X bitmap of the X11 kind; values is the number of data values written (a
// full picture by default).
inline QByteArray xbmFile(int width, int height, int values = -1) {
    const int needed = (width + 7) / 8 * height;
    if (values < 0) values = needed;
    QByteArray file = QString("#define probe_width %1\n#define probe_height %2\nstatic char probe_bits[] = {\n")
                          .arg(width)
                          .arg(height)
                          .toLatin1();
    for (int i = 0; i < values; ++i)
        file += QString::asprintf("0x%02x%s", sample(i, 0, 0), i + 1 < values ? (i % 12 == 11 ? ",\n" : ", ") : "")
                    .toLatin1();
    file += "};\n";
    return file;
}

// Macintosh picture, version 2: one PackBitsRect of 8-bit pixels, its rows
// stored unpacked (fewer than 8 bytes each), and the end opcode.
inline QByteArray pictFile(int width, int height) {
    QByteArray file = zeros(512);
    big(file, 0, 2);
    auto rect = [](QByteArray& out, int w, int h) {
        big(out, 0, 2), big(out, 0, 2), big(out, uint32_t(h), 2), big(out, uint32_t(w), 2);
    };
    rect(file, width, height);
    big(file, 0x0011, 2), big(file, 0x02FF, 2);
    big(file, 0x0C00, 2), big(file, 0xFFFE, 2), big(file, 0, 2), big(file, 0x00480000, 4), big(file, 0x00480000, 4);
    rect(file, width, height);
    big(file, 0, 4);
    big(file, 0x0098, 2);
    big(file, 0x8000u | uint32_t(width), 2);
    rect(file, width, height);
    big(file, 0, 2), big(file, 0, 2), big(file, 0, 4);               // version, packing
    big(file, 0x00480000, 4), big(file, 0x00480000, 4);              // resolution
    big(file, 0, 2), big(file, 8, 2), big(file, 1, 2), big(file, 8, 2);  // chunky, 8 bits, one component
    big(file, 0, 4), big(file, 0, 4), big(file, 0, 4);
    big(file, 0, 4), big(file, 0, 2), big(file, 255, 2);  // colour table of 256
    for (int i = 0; i < 256; ++i) big(file, uint32_t(i), 2), big(file, uint32_t(i * 257), 2),
                                  big(file, uint32_t((255 - i) * 257), 2), big(file, uint32_t((i * 5 % 256) * 257), 2);
    rect(file, width, height);
    rect(file, width, height);
    big(file, 0, 2);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) file.append(char(sample(x, y, 0)));
    if (file.size() % 2) file.append('\0');
    big(file, 0x00FF, 2);
    return file;
}

// Group 3 fax rows, one-dimensional: each row an end-of-line code and one white
// run of the default 1728 pixels; six end-of-line codes end the page.
inline QByteArray faxFile(int rows) {
    QByteArray file;
    uint32_t bits = 0;
    int count = 0;
    auto put = [&](const char* code) {  // first bit in the lowest place, as fax files are filled
        for (const char* c = code; *c; ++c) {
            bits |= uint32_t(*c == '1') << count;
            if (++count == 8) file.append(char(bits)), bits = 0, count = 0;
        }
    };
    for (int r = 0; r < rows; ++r) put("000000000001"), put("010011011"), put("00110101");
    for (int i = 0; i < 6; ++i) put("000000000001");
    while (count) put("0");
    return file;
}

// Photoshop, 8-bit RGB (or as the parameters say), uncompressed planes.
inline QByteArray psdFile(int width, int height, int depth = 8, int channels = 3, int mode = 3) {
    QByteArray file("8BPS");
    big(file, 1, 2);
    file += zeros(6);
    big(file, uint32_t(channels), 2);
    big(file, uint32_t(height), 4);
    big(file, uint32_t(width), 4);
    big(file, uint32_t(depth), 2);
    big(file, uint32_t(mode), 2);
    big(file, 0, 4), big(file, 0, 4), big(file, 0, 4);
    big(file, 0, 2);
    const int rowBytes = (width * depth + 7) / 8;
    for (int c = 0; c < channels; ++c)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < rowBytes; ++x) file.append(char(sample(x, y, c)));
    return file;
}

// Photoshop, 8-bit RGB, run-length rows: each row one literal packet (width up
// to 128), the table of coded lengths before them. extraRun adds a run of three
// bytes to the last row, so that it unpacks past the row's end.
inline QByteArray psdRunLengthFile(int width, int height, bool extraRun = false) {
    QByteArray file = psdFile(width, height).left(26 + 12);
    big(file, 1, 2);
    const int rows = 3 * height;
    for (int r = 0; r < rows; ++r) big(file, uint32_t(width + 1 + (extraRun && r == rows - 1 ? 2 : 0)), 2);
    for (int r = 0; r < rows; ++r) {
        file.append(char(width - 1));
        for (int x = 0; x < width; ++x) file.append(char(sample(x, r % height, r / height)));
    }
    if (extraRun) file.append("þ", 2);
    return file;
}

// OpenEXR of three float channels, uncompressed scan lines. Options make the
// header hostile: a channel list declared longer than it is, the name of the
// attribute after it damaged, another data window or compression.
struct ExrOptions {
    int channelListBytes = -1;  // the declared size, -1 for the true one
    bool damageNameAfterChannels = false;
    int64_t yMax = INT64_MIN;  // INT64_MIN for height - 1
    int compression = 0;
};

inline QByteArray exrFile(int width, int height, const ExrOptions& options = {}) {
    QByteArray file;
    little(file, 20000630, 4);
    little(file, 2, 4);
    auto attribute = [&file](const char* name, const char* type, const QByteArray& value, int declared = -1) {
        file.append(name, int(std::strlen(name)) + 1);
        file.append(type, int(std::strlen(type)) + 1);
        little(file, uint32_t(declared < 0 ? value.size() : declared), 4);
        file += value;
    };
    QByteArray channels;
    for (const char* name : {"B", "G", "R"}) {
        channels.append(name, 2);
        little(channels, 2, 4);  // float
        little(channels, 0, 4);
        little(channels, 1, 4);
        little(channels, 1, 4);
    }
    channels.append('\0');
    auto box = [](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
        QByteArray b;
        little(b, uint32_t(x0), 4), little(b, uint32_t(y0), 4), little(b, uint32_t(x1), 4), little(b, uint32_t(y1), 4);
        return b;
    };
    const int64_t yMax = options.yMax == INT64_MIN ? height - 1 : options.yMax;
    attribute("channels", "chlist", channels, options.channelListBytes);
    attribute(options.damageNameAfterChannels ? "com\x01ression" : "compression", "compression",
              QByteArray(1, char(options.compression)));
    attribute("dataWindow", "box2i", box(0, 0, width - 1, yMax));
    attribute("displayWindow", "box2i", box(0, 0, width - 1, height - 1));
    attribute("lineOrder", "lineOrder", QByteArray(1, '\0'));
    attribute("pixelAspectRatio", "float", littleBytes(0x3F800000, 4));
    attribute("screenWindowCenter", "v2f", zeros(8));
    attribute("screenWindowWidth", "float", littleBytes(0x3F800000, 4));
    file.append('\0');
    const int lineBytes = 3 * 4 * width;
    const int first = file.size() + 8 * height;
    for (int y = 0; y < height; ++y) little(file, uint64_t(first + y * (8 + lineBytes)), 8);
    for (int y = 0; y < height; ++y) {
        little(file, uint32_t(y), 4);
        little(file, uint32_t(lineBytes), 4);
        for (int c = 0; c < 3; ++c)
            for (int x = 0; x < width; ++x) {
                const float v = float(sample(x, y, c)) / 32.0f;
                uint32_t word;
                std::memcpy(&word, &v, 4);
                little(file, word, 4);
            }
    }
    return file;
}

// The container of a JPEG XR file: its directory (width, height, where the
// coded picture lies and its length) and 16 bytes standing for the picture.
// FreeImage's writer fails on this system, so no real one is at hand.
inline QByteArray jxrContainer(int width, int height) {
    QByteArray file("II\xbc\x01", 4);
    little(file, 8, 4);
    little(file, 4, 2);
    const uint32_t pictureAt = 8 + 2 + 4 * 12 + 4;
    for (const auto& [tag, value] : {std::pair<uint32_t, uint32_t>{0xBC80, uint32_t(width)},
                                     {0xBC81, uint32_t(height)}, {0xBCC0, pictureAt}, {0xBCC1, 16}}) {
        little(file, tag, 2);
        little(file, 4, 2);  // LONG
        little(file, 1, 4);
        little(file, value, 4);
    }
    little(file, 0, 4);
    for (int i = 0; i < 16; ++i) file.append(char(sample(i, 0, 0)));
    return file;
}

// A bitmap behind count OS/2 bitmap array headers (type, size, next header,
// screen width and height), each nested in the one before.
inline QByteArray inBitmapArrays(const QByteArray& bitmap, int count) {
    QByteArray header("BA");
    little(header, 14, 4);
    little(header, 0, 4);
    little(header, 0, 4);
    return header.repeated(count) + bitmap;
}

// ---- The six hostile files loaded through the program ------------------------------

struct HostileFile {
    const char* label;
    QString name;  // the name it is saved under: its suffix picks the format where the content does not
    QByteArray bytes;
};

inline QList<HostileFile> programHostileFiles() {
    QByteArray jpeg = jpegFile(16, 16, true);
    const int frame = jpegFrameAt(jpeg);
    if (frame > 0) jpeg = patched(jpeg, frame + 5, bigBytes(40000, 2) + bigBytes(40000, 2));
    ExrOptions shifted;
    shifted.channelListBytes = 128;
    shifted.damageNameAfterChannels = true;
    ExrOptions tall;
    tall.yMax = 33554431;
    ExrOptions tallPiz = tall;
    tallPiz.compression = 4;
    QByteArray noSignature;
    for (int i = 0; i < 40; ++i) noSignature += "no picture here ";
    return {
        {"psd depth 24", "depth24.psd", psdFile(8, 8, 24)},
        {"psd depth 136", "depth136.psd", psdFile(8, 8, 136)},
        {"exr channel list size", "shifted.exr", exrFile(8, 8, shifted)},
        {"exr tall data window", "tall.exr", exrFile(8, 8, tall)},
        {"exr tall data window piz", "tallpiz.exr", exrFile(8, 8, tallPiz)},
        {"progressive jpeg 40000 x 40000", "huge.jpg", jpeg},
        {"xbm short data", "short.xbm", xbmFile(64, 64, 100)},
        {"xbm short data named jpg", "short.jpg", xbmFile(64, 64, 100)},
        {"no signature named pict", "text.pict", noSignature},
        {"no signature named pct", "text.pct", noSignature.left(300)},
    };
}

// Files found by the fuzz harness whose pixel data make FreeImage's decoders
// write past their buffers, with headers no probe can fault: the program
// survives them because the decoding runs in a process of its own.
inline QList<HostileFile> pixelDataHostileFiles() {
    QByteArray tga = savedBytes(patternPicture(FIT_BITMAP, 9, 7, 8), FIF_TARGA);
    if (tga.size() > 2) tga[2] = '\x09';  // raw pixels declared run-length coded
    return {
        // Rows of 6 bytes declared 262 long, so read as packed rows.
        {"pict unpacked rows read as packed", "rows.pct", patched(pictFile(6, 5), 554, QByteArray(1, '\x81'))},
        {"tga raw pixels read as runs", "runs.tga", tga},
    };
}

// ---- Seeds of the formats FreeImage reads but does not write ------------------------

struct Seed {
    QString name;  // a file name whose suffix FreeImage knows for the format
    QByteArray bytes;
};

inline QList<Seed> readOnlySeeds() {
    return {
        {"seed.mng", mngFile(20, 12)},   {"seed.koa", koalaFile()},
        {"seed.iff", iffFile(20, 12)},   {"seed.pcx", pcxFile(21, 13)},
        {"seed.ras", rasFile(21, 13)},   {"seed.cut", cutFile(20, 12)},
        {"seed.dds", ddsFile(20, 12, false)}, {"dxt1.dds", ddsFile(20, 12, true)},
        {"seed.sgi", sgiFile(20, 12, false)}, {"rle.sgi", sgiFile(20, 12, true)},
        {"seed.xbm", xbmFile(21, 13)},   {"seed.pct", pictFile(6, 5)},
        {"seed.g3", faxFile(12)},        {"seed.pcd", pcdFile()},
        {"seed.psd", psdFile(20, 12)},   {"rle.psd", psdRunLengthFile(20, 12)},
        {"seed.jng", jngFile(20, 12)},
    };
}

}  // namespace hostile

#endif  // HOSTILEFILES_H
