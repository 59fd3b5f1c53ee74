// Pixel formats, the stored description of an image, and the input lookup
// tables with their readers.
#pragma once

#include <stdint.h>
#include <string.h>
#include "tarnwick.h"
#include "output_tables.h"

struct EngineContext;

struct LookupTable {
    float entries[273];
};

struct FormatState {
    int32_t width;
    int32_t height;
    int32_t colorModel;
    int32_t interleaved;
    int32_t extraPosition;
    int32_t chromaLayout;
    int32_t reserved6;
    int32_t sampleType;
    int32_t transfer;
    int32_t dynamicRange;
    int32_t pixelFormat;
    LookupTable analysisTable;
    LookupTable renderTable;
    EncodeTable encodeTable;
};

// Format code 1..13 for the description, or VRK_ERR_FORMAT (also for an image
// larger than a full-resolution context allows).
int32_t validateImageDesc(const EngineContext& ctx, const ImageDesc& desc);
bool sameImageFormat(const FormatState& state, const ImageDesc& desc);
// Copies the seven words colorModel .. transfer of a description.
void storeDescription(FormatState& state, const ImageDesc& desc);
void setInputFormat(FormatState& state, const AnalysisDesc& desc, int32_t code);
void buildInputTable(LookupTable& table, int32_t transfer, int32_t sampleType,
                     bool applyFloor, int32_t dynamicRange, bool applyLog);
// Stores the range and grid size, rebuilds the input tables (and in preview
// mode the slice arrays) for a new layout, transfer or range, and lays the
// planes out for a new size; the description and range have passed their checks.
void describeInput(EngineContext& ctx, const AnalysisDesc& desc, int32_t code);

// Bytes a pixel of an interleaved layout (0 for planar and reserved codes).
int32_t bytesPerPixel(int32_t code);

// ---- Table readers --------------------------------------------------------

inline uint32_t floatBits(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b;
}

inline float bitsFloat(uint32_t b) {
    float f;
    memcpy(&f, &b, sizeof f);
    return f;
}

inline float readTable8(const LookupTable& t, uint32_t v) { return t.entries[v]; }

// 16-bit samples v in 0..65535: the analysis table (273 entries, 16 an
// octave) and the render table (257 entries, uniform), both interpolated.
float readAnalysis16(const LookupTable& t, uint32_t v);
float readRender16(const LookupTable& t, uint32_t v);
// Float samples: the analysis table (257 entries, 8 an octave from 2^-31 to
// 2); any sample outside [2^-31, 2) reads the nearer end (a NaN by its sign).
float readAnalysisFloat(const LookupTable& t, float s);
// sRGB-encoded float samples through the render table (258 entries); below 0
// and NaN read entry 0, 1 and above entry 256.
float readRenderFloat(const LookupTable& t, float s);
