#ifndef PICTUREDECODER_H
#define PICTUREDECODER_H

// Decoding of one picture file with FreeImage into the document's pixel form,
// with its metadata. Plain C++ without Qt: the decoder program runs it apart
// from the application, and tests call it in-process as well.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <FreeImage.h>

// The pixel kinds a document can hold.
enum PixelKind : int32_t {
    PIXEL_NONE = 0,
    PIXEL_BGRA8 = 4,     // FIT_BITMAP, 32 bits: blue, green, red, ignored
    PIXEL_RGBF = 1001,   // FIT_RGBF: three floats blue, green, red in 0..1
};

// Size limits of every picture the application takes; they equal the size the
// engine is started with.
inline constexpr int32_t MaxImageWidth = 6000;
inline constexpr int32_t MaxImageHeight = 5000;
inline constexpr int32_t MinImageSide = 3;
// The largest decoded picture: the float form at the largest size.
inline constexpr size_t MaxPictureBytes = size_t(MaxImageWidth) * MaxImageHeight * 12;

// True when width x height lies within the limits above.
bool imageSizeAccepted(int64_t width, int64_t height);

// Bytes per pixel of a kind (4 or 12; 0 for PIXEL_NONE).
inline size_t bytesPerPixel(int32_t kind) {
    return kind == PIXEL_BGRA8 ? 4 : kind == PIXEL_RGBF ? 12 : 0;
}

// One tag of a FreeImage metadata model, "?" for what FreeImage gives as null.
struct TagRecord {
    int32_t model = 0;
    std::string key;
    std::string description;
    std::string value;
};

// How a decode ended.
enum class DecodeOutcome : int32_t {
    Loaded = 1,
    FormatUnknown = 2,   // no format by content or by name
    Unsupported = 3,     // FreeImage cannot read the format
    SizeRefused = 4,     // width x height outside the limits
    Failed = 5,          // the header is damaged, FreeImage fails, or a pixel type not taken
};

struct DecodeResult {
    DecodeOutcome outcome = DecodeOutcome::Failed;
    int32_t fileFormat = -1;  // FREE_IMAGE_FORMAT, -1 while unknown
    int32_t width = 0;
    int32_t height = 0;
    int32_t pixelKind = PIXEL_NONE;
};

// Where a decode delivers what it finds, in the order found.
class DecodeSink {
public:
    virtual ~DecodeSink() = default;
    virtual void diagnostic(const std::string& text) = 0;
    // The picture's size as its header claims it, once the header has passed,
    // before the pixels are decoded: what the application may prepare for.
    virtual void size(int32_t /*width*/, int32_t /*height*/) {}
    virtual void tag(const TagRecord& record) = 0;
    // Finished pixel bytes for the picture's memory at offset (rows top to
    // bottom, pitch = width x bytes per pixel); false stops the decode.
    virtual bool pixels(size_t offset, const void* bytes, size_t count) = 0;
};

// Detection by content then by name, header refusal, FreeImage's load, the size
// and type checks, every metadata model's tags, and the conversion into the
// document's form. path is the file's path in the local 8-bit encoding.
DecodeResult decodePicture(const char* path, DecodeSink& sink);

// Appends the tags of one FreeImage metadata model of bitmap, in FreeImage's order.
void readModelTags(FIBITMAP* bitmap, int model, std::vector<TagRecord>& tags);

// Routes FreeImage's and libtiff's messages to report, dropping libtiff's
// warnings about tags it does not know. Safe to call more than once.
void routeImageLibraryMessages(void (*report)(const std::string& text));

#endif  // PICTUREDECODER_H
