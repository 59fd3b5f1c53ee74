// Pixel formats, the stored input description and the input lookup tables.
#include "formats.h"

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

void setInputFormat(FormatState& s, const AnalysisDesc& a, int32_t code) {
    const ImageDesc& d = a.image;
    s.colorModel = d.colorModel;
    s.interleaved = d.interleaved;
    s.extraPosition = d.extraPosition;
    s.chromaLayout = d.chromaLayout;
    s.reserved6 = d.reserved6;
    s.sampleType = d.sampleType;
    s.transfer = d.transfer;
    s.dynamicRange = a.dynamicRange;
    s.pixelFormat = code;
    buildInputTable(s.analysisTable, d.transfer, d.sampleType, true, a.dynamicRange, true);
    buildInputTable(s.renderTable, d.transfer, d.sampleType, false, a.dynamicRange, false);
}

void buildInputTable(LookupTable& table, int32_t transfer, int32_t sampleType, bool applyFloor,
                     int32_t dynamicRange, bool applyLog) {
    // Filled in with the table builders.
    for (float& e : table.entries) e = 0.0f;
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

float readAnalysis16(const LookupTable& t, uint32_t v) { return 0.0f; }
float readRender16(const LookupTable& t, uint32_t v) { return 0.0f; }
float readAnalysisFloat(const LookupTable& t, float s) { return 0.0f; }
float readRenderFloat(const LookupTable& t, float s) { return 0.0f; }
