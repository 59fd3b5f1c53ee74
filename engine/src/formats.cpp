// Pixel formats, the stored input description and the input lookup tables.
#include "formats.h"

#include <math.h>

#include "context.h"
#include "preview.h"

namespace {

struct FormatRow {
    int32_t code;
    int32_t colorModel, interleaved, extraPosition, chromaLayout, reserved6, sampleType;
};

const FormatRow kFormats[] = {
    {VRK_FMT_RGB8, 0, 1, 0, 0, 2, 0},    {VRK_FMT_RGBX8, 2, 1, 2, 0, 2, 0},
    {VRK_FMT_XRGB8, 2, 1, 1, 0, 2, 0},   {VRK_FMT_RGB16, 0, 1, 0, 0, 2, 2},
    {VRK_FMT_RGBF, 0, 1, 0, 0, 2, 6},    {VRK_FMT_RGBXF, 2, 1, 2, 0, 2, 6},
    {VRK_FMT_XRGBF, 2, 1, 1, 0, 2, 6},   {VRK_FMT_XYCC8, 3, 1, 1, 0, 2, 0},
    {VRK_FMT_YCC444P, 1, 0, 0, 1, 2, 0}, {VRK_FMT_YCC422P, 1, 0, 0, 2, 2, 0},
    {VRK_FMT_YCC420P, 1, 0, 0, 3, 2, 0},
};

}  // namespace

int32_t validateImageDesc(const EngineContext& ctx, const ImageDesc& d) {
    // An image without pixels has no layout: refusing it keeps every plane
    // and table size meaningful.
    if (d.width < 1 || d.height < 1) return VRK_ERR_FORMAT;
    if (!ctx.previewMode && (d.width > ctx.maxWidth || d.height > ctx.maxHeight))
        return VRK_ERR_FORMAT;
    for (const FormatRow& f : kFormats) {
        if (d.colorModel == f.colorModel && d.interleaved == f.interleaved &&
            d.extraPosition == f.extraPosition && d.chromaLayout == f.chromaLayout &&
            d.reserved6 == f.reserved6 && d.sampleType == f.sampleType)
            return f.code;
    }
    return VRK_ERR_FORMAT;
}

bool sameImageFormat(const FormatState& s, const ImageDesc& d) {
    return s.colorModel == d.colorModel && s.interleaved == d.interleaved &&
           s.extraPosition == d.extraPosition && s.chromaLayout == d.chromaLayout &&
           s.reserved6 == d.reserved6 && s.sampleType == d.sampleType &&
           s.transfer == d.transfer;
}

void storeDescription(FormatState& s, const ImageDesc& d) {
    s.colorModel = d.colorModel;
    s.interleaved = d.interleaved;
    s.extraPosition = d.extraPosition;
    s.chromaLayout = d.chromaLayout;
    s.reserved6 = d.reserved6;
    s.sampleType = d.sampleType;
    s.transfer = d.transfer;
}

void setInputFormat(FormatState& s, const AnalysisDesc& a, int32_t code) {
    const ImageDesc& d = a.image;
    storeDescription(s, d);
    s.dynamicRange = a.dynamicRange;
    s.pixelFormat = code;
    buildInputTable(s.analysisTable, d.transfer, d.sampleType, true, a.dynamicRange, true);
    buildInputTable(s.renderTable, d.transfer, d.sampleType, false, a.dynamicRange, false);
}

namespace {

// Linear light of a sample value x in 0..1 (16-bit and float tables).
float decodeUnit(float x, bool srgb) {
    if (!srgb) return x;
    if (x < 0.04045f) return x * 0.07739938f;
    return powf(x * 0.94786733f + 0.0521327f, 2.4f);
}

// Linear light of a byte value v.
float decodeByte(uint32_t v, bool srgb) {
    float fv = float(v);
    if (!srgb) return fv * 0.003921569f;
    if (fv < 10.314749f) return fv * 0.000303527f;
    return powf(fv * 0.003717127f + 0.0521327f, 2.4f);
}

float logFloored(float linear, float floor) {
    return logf(linear > floor ? linear : floor);
}

void buildTable8(LookupTable& t, bool srgb, bool applyFloor, float floor, bool applyLog) {
    for (uint32_t v = 0; v < 256; ++v) {
        float x = decodeByte(v, srgb);
        if (applyFloor && x < floor) x = floor;
        t.entries[v] = applyLog ? logf(x) : x;
    }
}

// Analysis layout: entry 0 at 1.0, then 16 entries an octave downwards from
// 0.5, entries 257..272 at 0.
void buildAnalysis16(LookupTable& t, bool srgb, float floor) {
    t.entries[0] = logFloored(decodeUnit(1.0f, srgb), floor);
    for (int k = 0; k < 16; ++k) {
        float octave = ldexpf(1.0f, 11 - k) / 65536.0f;
        for (int j = 0; j < 16; ++j)
            t.entries[16 * k + 16 - j] = logFloored(decodeUnit(float(16 + j) * octave, srgb), floor);
    }
    float black = logFloored(decodeUnit(0.0f, srgb), floor);
    for (int i = 257; i < 273; ++i) t.entries[i] = black;
}

void buildUniform(LookupTable& t, bool srgb, uint32_t entries) {
    for (uint32_t i = 0; i < entries; ++i) t.entries[i] = decodeUnit(float(i) / 256.0f, srgb);
}

// Eight entries an octave from 2^-31 (entry 0) to 2.0 (entry 256), lifted
// by 0.0002 so that white reads 0.0002.
void buildAnalysisFloat(LookupTable& t, bool srgb, float floor) {
    for (uint32_t i = 0; i < 257; ++i) {
        float x = bitsFloat(0x30000000u + i * 0x100000u);
        float l = logFloored(decodeUnit(x, srgb), floor);
        t.entries[i] = l + 0.0002f;
    }
}

}  // namespace

void buildInputTable(LookupTable& table, int32_t transfer, int32_t sampleType, bool applyFloor,
                     int32_t dynamicRange, bool applyLog) {
    bool srgb = transfer == VRK_TRANSFER_SRGB;
    float floor = 1.0f / float(dynamicRange);
    switch (sampleType) {
    case VRK_SAMPLE_U8:
        buildTable8(table, srgb, applyFloor, floor, applyLog);
        break;
    case VRK_SAMPLE_U16:
        if (applyLog) buildAnalysis16(table, srgb, floor);
        else buildUniform(table, srgb, 257);
        break;
    case VRK_SAMPLE_F32:
        if (applyLog) {
            buildAnalysisFloat(table, srgb, floor);
        } else {
            buildUniform(table, srgb, 257);
            table.entries[257] = table.entries[256];
        }
        break;
    default:
        break;
    }
}

void describeInput(EngineContext& ctx, const AnalysisDesc& desc, int32_t code) {
    ctx.paramTable.dynamicRange.value = desc.dynamicRange;
    ctx.previewGrid.gridColumns = desc.gridColumns;
    ctx.previewGrid.gridRows = desc.gridRows;
    FormatState& in = ctx.inputFormat;
    if (!sameImageFormat(in, desc.image) || desc.dynamicRange != in.dynamicRange) {
        setInputFormat(in, desc, code);
        if (ctx.previewMode)
            allocateGridSlices(ctx.previewGrid, &ctx.previewGrid.lowestSlice,
                               &ctx.previewGrid.sliceCount, ctx.blackLevelPlane.data,
                               desc.dynamicRange);
    }
    if (desc.image.width == in.width && desc.image.height == in.height) return;
    in.width = desc.image.width;
    in.height = desc.image.height;
    if (ctx.previewMode) {
        uint32_t th, tw;
        computePreviewSize(ctx, &th, &tw);
        setPlaneGeometry(ctx, tw, th);
        buildPreviewTables(ctx.previewGrid, ctx.previewGrid.previewTables, in.height, in.width);
    } else {
        setPlaneGeometry(ctx, uint32_t(in.width), uint32_t(in.height));
    }
}

int32_t bytesPerPixel(int32_t code) {
    switch (code) {
    case VRK_FMT_RGB8: return 3;
    case VRK_FMT_RGBX8:
    case VRK_FMT_XRGB8:
    case VRK_FMT_XYCC8: return 4;
    case VRK_FMT_RGB16: return 6;
    case VRK_FMT_RGBF: return 12;
    case VRK_FMT_RGBXF:
    case VRK_FMT_XRGBF: return 16;
    default: return 0;
    }
}

// Bits of the sample below its leading one, left-aligned in 16 bits, choose
// the octave (16 entries each) and the step; the rest interpolates.
float readAnalysis16(const LookupTable& table, uint32_t v) {
    const float* e = table.entries;
    uint32_t n = v ? uint32_t(__builtin_clz(v)) - 16u : 16u;
    uint32_t u = (v << (n + 1)) & 0xFFFFu;
    uint32_t i = 16u * (n + 1) - (u >> 12);
    float t = float(u & 4095u) / 4096.0f;
    return e[i] + (e[i - 1] - e[i]) * t;
}

float readRender16(const LookupTable& table, uint32_t v) {
    const float* e = table.entries;
    uint32_t i = v >> 8;
    float t = float(v & 255u) / 256.0f;
    return e[i] + (e[i + 1] - e[i]) * t;
}

// Samples outside [2^-31, 2) -- zero, negative, tiny, 2 and above, inf and
// NaN -- read the nearer end of the table without interpolation: every floor
// lies above 2^-31, so zero and the tiny values all read the black entry, and
// no bit pattern can index past the table.
float readAnalysisFloat(const LookupTable& table, float s) {
    const float* e = table.entries;
    uint32_t b = floatBits(s);
    if (b < 0x30000000u || b >= 0x80000000u) return e[0];  // below 2^-31, negative, -NaN
    if (b >= 0x40000000u) return e[256];                    // 2 and above, inf, +NaN
    uint32_t i = (b >> 20) & 255u;
    float t = float(b & 0xFFFFFu) / 1048576.0f;
    return e[i] + (e[i + 1] - e[i]) * t;
}

// sRGB-encoded float samples; below 0 (and NaN) read entry 0, from 1 up
// (inf included) the flat top entry 256, so the index stays in the table.
float readRenderFloat(const LookupTable& table, float s) {
    const float* e = table.entries;
    float p = s * 256.0f;
    if (!(p > 0.0f)) return e[0];
    if (p >= 256.0f) return e[256];
    uint32_t i = uint32_t(p);
    float t = p - float(i);
    return e[i] + (e[i + 1] - e[i]) * t;
}
