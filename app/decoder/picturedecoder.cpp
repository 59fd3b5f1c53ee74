#include "picturedecoder.h"

#include <FreeImage.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "headerprobe.h"

namespace {

// ---- Messages of the image libraries ---------------------------------------

void (*libraryReport)(const std::string&) = nullptr;

void freeImageMessage(FREE_IMAGE_FORMAT fif, const char* message) {
    const char* format = fif >= 0 ? FreeImage_GetFormatFromFIF(fif) : nullptr;
    if (libraryReport)
        libraryReport(std::string("FreeImage ") + (format ? format : "") + ": " + (message ? message : ""));
}

// libtiff reports every tag it does not know (FreeImage asks it about all the
// Exif tags) as an "unknown tag" error, dozens per file, though the picture
// loads fine. Its warnings are of the same kind. Real errors stay diagnostics.
void tiffWarning(const char*, const char*, va_list) {}

void tiffError(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    if (std::strstr(text, "unknown tag") || !libraryReport) return;
    libraryReport(std::string("libtiff ") + (module ? module : "") + ": " + text);
}

using TiffHandler = void (*)(const char*, const char*, va_list);
using TiffSetHandler = TiffHandler (*)(TiffHandler);

// libtiff comes in through FreeImage; its handlers are looked up at run time so
// that the build needs no libtiff headers.
void installTiffHandlers() {
    auto setWarning = reinterpret_cast<TiffSetHandler>(dlsym(RTLD_DEFAULT, "TIFFSetWarningHandler"));
    auto setError = reinterpret_cast<TiffSetHandler>(dlsym(RTLD_DEFAULT, "TIFFSetErrorHandler"));
    if (setWarning) setWarning(tiffWarning);
    if (setError) setError(tiffError);
}

// ---- The steps of a decode --------------------------------------------------

struct BitmapDeleter {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

int32_t sideLength(unsigned side) {
    return side > unsigned(INT32_MAX) ? INT32_MAX : int32_t(side);
}

FREE_IMAGE_FORMAT detectFormat(const char* path) {
    FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(path, 0);
    if (fif == FIF_UNKNOWN) fif = FreeImage_GetFIFFromFilename(path);
    return fif;
}

// The header probes on the open file, read a few windows at a time: mapping it
// whole would count its length against the decoder's address space.
HeaderFacts probeFile(FREE_IMAGE_FORMAT fif, const char* path) {
    HeaderFacts facts{HeaderFacts::Damaged};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return facts;
    struct stat info = {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        facts = probeHeader(fif, fd, size_t(info.st_size));
    close(fd);
    return facts;
}

// A header that no valid file holds, or one that claims a huge picture, is
// refused before a decoder reads it: read here where the format is known,
// else by FreeImage where it can read a header alone.
HeaderFacts refuseHeader(FREE_IMAGE_FORMAT fif, const char* path) {
    HeaderFacts header = probeFile(fif, path);
    if (header.verdict == HeaderFacts::Unknown && FreeImage_FIFSupportsNoPixels(fif)) {
        if (Bitmap head{FreeImage_Load(fif, path, FIF_LOAD_NOPIXELS)})
            header = {HeaderFacts::Sized, FreeImage_GetWidth(head.get()), FreeImage_GetHeight(head.get())};
    }
    return header;
}

// Every model's tags, before the pixels, so the reply's order needs no buffer.
void readAllMetadata(FIBITMAP* bitmap, DecodeSink& sink) {
    std::vector<TagRecord> tags;
    for (int model = FIMD_COMMENTS; model <= FIMD_EXIF_RAW; ++model) readModelTags(bitmap, model, tags);
    for (const TagRecord& tag : tags) sink.tag(tag);
}

// Rows are handed on in bands of about this many bytes: small enough to stay
// in the cache, large enough that the writes cost nothing.
constexpr size_t BandBytes = size_t(1) << 20;

int bandRows(size_t rowBytes) {
    return int(std::max<size_t>(1, BandBytes / rowBytes));
}

// Ordinary bitmaps: each band of rows, top first, through FreeImage's own
// 32-bit conversion (palettes, transparency and 16-bit masks as for the whole
// picture) into top-down rows.
bool convertTo32Bits(FIBITMAP* bitmap, DecodeSink& sink) {
    const unsigned width = FreeImage_GetWidth(bitmap);
    const unsigned height = FreeImage_GetHeight(bitmap);
    const size_t pitch = size_t(width) * 4;
    const int rows = bandRows(pitch);
    std::vector<BYTE> band(pitch * size_t(rows));
    for (unsigned top = 0; top < height; top += unsigned(rows)) {
        const unsigned bottom = std::min(height, top + unsigned(rows));
        Bitmap view{FreeImage_CreateView(bitmap, 0, top, width, bottom)};
        if (!view) return false;
        Bitmap converted{FreeImage_GetBPP(view.get()) == 32 ? nullptr : FreeImage_ConvertTo32Bits(view.get())};
        FIBITMAP* source = converted ? converted.get() : view.get();
        if (FreeImage_GetBPP(source) != 32) return false;
        FreeImage_ConvertToRawBits(band.data(), source, int(pitch), 32, FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK,
                                   FI_RGBA_BLUE_MASK, TRUE);
        if (!sink.pixels(size_t(top) * pitch, band.data(), size_t(bottom - top) * pitch)) return false;
    }
    return true;
}

template <typename Pixel>
void scaleSixteenBitRow(const Pixel* s, unsigned width, float* out) {
    for (unsigned x = 0; x < width; ++x) {
        out[3 * x] = float(s[x].red) / 65535;
        out[3 * x + 1] = float(s[x].green) / 65535;
        out[3 * x + 2] = float(s[x].blue) / 65535;
    }
}

// One row of a 16-bit or float picture as three floats red, green, blue, as
// FreeImage's float conversion gives them (16-bit samples over 65535; alpha
// dropped without the clamping FreeImage applies to float RGBA).
void floatRow(FIBITMAP* bitmap, FREE_IMAGE_TYPE type, unsigned y, float* out) {
    const unsigned width = FreeImage_GetWidth(bitmap);
    const BYTE* line = FreeImage_GetScanLine(bitmap, int(y));
    switch (type) {
    case FIT_RGB16:
        scaleSixteenBitRow(reinterpret_cast<const FIRGB16*>(line), width, out);
        break;
    case FIT_RGBA16:
        scaleSixteenBitRow(reinterpret_cast<const FIRGBA16*>(line), width, out);
        break;
    case FIT_RGBAF: {
        const auto* s = reinterpret_cast<const FIRGBAF*>(line);
        for (unsigned x = 0; x < width; ++x) {
            out[3 * x] = s[x].red;
            out[3 * x + 1] = s[x].green;
            out[3 * x + 2] = s[x].blue;
        }
        break;
    }
    default:
        std::memcpy(out, line, size_t(width) * 3 * sizeof(float));
        break;
    }
}

// The smallest and largest finite sample over the picture.
void sampleRange(FIBITMAP* bitmap, FREE_IMAGE_TYPE type, float* row, float& minimum, float& maximum) {
    float low[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    float high[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    const unsigned width = FreeImage_GetWidth(bitmap);
    const unsigned height = FreeImage_GetHeight(bitmap);
    for (unsigned y = 0; y < height; ++y) {
        floatRow(bitmap, type, y, row);
        for (unsigned x = 0; x < 3 * width; x += 3) {
            for (int c = 0; c < 3; ++c) {
                const float v = row[x + c];
                // Infinities of a damaged file would stretch the rest to 0.
                if (!std::isfinite(v)) continue;
                if (v < low[c]) low[c] = v;
                if (v > high[c]) high[c] = v;
            }
        }
    }
    minimum = std::fmin(low[0], std::fmin(low[1], low[2]));
    maximum = std::fmax(high[0], std::fmax(high[1], high[2]));
}

// 16-bit and float pictures: three floats blue, green, red, stretched to 0..1
// between the picture's smallest and largest sample, top row first.
bool convertToNormalisedFloat(FIBITMAP* bitmap, FREE_IMAGE_TYPE type, DecodeSink& sink) {
    const unsigned width = FreeImage_GetWidth(bitmap);
    const unsigned height = FreeImage_GetHeight(bitmap);
    const size_t pitch = size_t(width) * 12;
    std::vector<float> row(size_t(width) * 3);
    float minimum = 0.0f, maximum = 0.0f;
    sampleRange(bitmap, type, row.data(), minimum, maximum);
    const float d = minimum - maximum;
    float factor = 1.0f;
    if (std::fabs(d) <= FLT_MIN)
        sink.diagnostic("This image is too flat");
    else
        factor = 1.0f / (maximum - minimum);
    // Clamping keeps the samples of a damaged file (NaN, infinities) in 0..1.
    auto scaled = [minimum, factor](float v) {
        const float r = (v - minimum) * factor;
        return r > 0.0f ? (r < 1.0f ? r : 1.0f) : 0.0f;
    };
    const int rows = bandRows(pitch);
    std::vector<float> band(size_t(width) * 3 * size_t(rows));
    for (unsigned top = 0; top < height; top += unsigned(rows)) {
        const unsigned bottom = std::min(height, top + unsigned(rows));
        for (unsigned y = top; y < bottom; ++y) {
            floatRow(bitmap, type, height - 1 - y, row.data());
            float* target = band.data() + size_t(y - top) * 3 * width;
            for (unsigned x = 0; x < 3 * width; x += 3) {
                target[x] = scaled(row[x + 2]);
                target[x + 1] = scaled(row[x + 1]);
                target[x + 2] = scaled(row[x]);
            }
        }
        if (!sink.pixels(size_t(top) * pitch, band.data(), size_t(bottom - top) * pitch)) return false;
    }
    return true;
}

// The pixel kind a FreeImage type becomes, with its diagnostic; PIXEL_NONE for
// the types not taken (grey levels, complex data).
int32_t acceptedKind(FIBITMAP* bitmap, DecodeSink& sink) {
    switch (FreeImage_GetImageType(bitmap)) {
    case FIT_BITMAP:
        sink.diagnostic("Loaded FIT_BITMAP (" + std::to_string(FreeImage_GetBPP(bitmap)) + "bpp)");
        return PIXEL_BGRA8;
    case FIT_RGB16:
    case FIT_RGBA16:
        sink.diagnostic("Loaded FIT_RGB16/FIT_RGBA16");
        return PIXEL_RGBF;
    case FIT_RGBF:
        sink.diagnostic("Loaded FIT_RGBF");
        return PIXEL_RGBF;
    case FIT_RGBAF:
        sink.diagnostic("Loaded FIT_RGBAF");
        return PIXEL_RGBF;
    default:
        return PIXEL_NONE;
    }
}

}  // namespace

void readModelTags(FIBITMAP* bitmap, int model, std::vector<TagRecord>& tags) {
    auto text = [](const char* s) { return s ? std::string(s) : std::string("?"); };
    const auto mdModel = FREE_IMAGE_MDMODEL(model);
    FITAG* tag = nullptr;
    FIMETADATA* handle = FreeImage_FindFirstMetadata(mdModel, bitmap, &tag);
    if (!handle) return;
    do {
        TagRecord record;
        record.model = model;
        record.key = text(FreeImage_GetTagKey(tag));
        record.description = text(FreeImage_GetTagDescription(tag));
        record.value = text(FreeImage_TagToString(mdModel, tag, nullptr));
        tags.push_back(std::move(record));
    } while (FreeImage_FindNextMetadata(handle, &tag));
    FreeImage_FindCloseMetadata(handle);
}

bool imageSizeAccepted(int64_t width, int64_t height) {
    return width <= MaxImageWidth && height <= MaxImageHeight && width >= MinImageSide && height >= MinImageSide;
}

void routeImageLibraryMessages(void (*report)(const std::string& text)) {
    libraryReport = report;
    FreeImage_SetOutputMessage(freeImageMessage);
    installTiffHandlers();
}

DecodeResult decodePicture(const char* path, DecodeSink& sink) {
    DecodeResult result;
    auto ended = [&result](DecodeOutcome outcome) {
        result.outcome = outcome;
        return result;
    };
    const FREE_IMAGE_FORMAT fif = detectFormat(path);
    result.fileFormat = fif;
    if (fif == FIF_UNKNOWN) return ended(DecodeOutcome::FormatUnknown);
    if (!FreeImage_FIFSupportsReading(fif)) return ended(DecodeOutcome::Unsupported);

    const HeaderFacts header = refuseHeader(fif, path);
    if (header.verdict == HeaderFacts::Damaged) return ended(DecodeOutcome::Failed);
    result.width = sideLength(header.width);
    result.height = sideLength(header.height);
    if (header.verdict == HeaderFacts::Sized) {
        if (!imageSizeAccepted(result.width, result.height)) return ended(DecodeOutcome::SizeRefused);
        sink.size(result.width, result.height);
    }

    Bitmap bitmap{FreeImage_Load(fif, path, 0)};
    if (!bitmap) return ended(DecodeOutcome::Failed);
    result.width = sideLength(FreeImage_GetWidth(bitmap.get()));
    result.height = sideLength(FreeImage_GetHeight(bitmap.get()));
    if (!imageSizeAccepted(result.width, result.height)) return ended(DecodeOutcome::SizeRefused);
    const int32_t kind = acceptedKind(bitmap.get(), sink);
    if (kind == PIXEL_NONE) return ended(DecodeOutcome::Failed);

    readAllMetadata(bitmap.get(), sink);
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(bitmap.get());
    const bool converted = kind == PIXEL_BGRA8 ? convertTo32Bits(bitmap.get(), sink)
                                               : convertToNormalisedFloat(bitmap.get(), type, sink);
    if (!converted) return ended(DecodeOutcome::Failed);
    result.pixelKind = kind;
    return ended(DecodeOutcome::Loaded);
}
