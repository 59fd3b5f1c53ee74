// Output tables: transfer encoding, tone curve and quantisation in one table.
#include "output_tables.h"

#include "context.h"

float evalToneCurve(const float* samples, uint32_t count, float level) { return level; }

void buildOutputTables(EncodeTable& table, int32_t transfer, const float* samples,
                       uint32_t count, int32_t sampleType) {}

void setOutputFormat(FormatState& s, const ImageDesc& d, int32_t code,
                     const StoredToneCurve& curve) {
    s.pixelFormat = code;
    s.colorModel = d.colorModel;
    s.interleaved = d.interleaved;
    s.extraPosition = d.extraPosition;
    s.chromaLayout = d.chromaLayout;
    s.reserved6 = d.reserved6;
    s.sampleType = d.sampleType;
    s.transfer = d.transfer;
    buildOutputTables(s.encodeTable, d.transfer, curve.samples, curve.count, d.sampleType);
}

int32_t prepareRender(EngineContext& ctx, const ImageDesc& output, int32_t code,
                      const ToneCurve* curve, int32_t blend) {
    // Filled in with the rendering.
    float factor;
    if (!convertBlend(ctx.paramTable, blend, &factor)) return VRK_ERR_RANGE;
    ctx.paramTable.blendFactor.value = factor;
    return VRK_OK;
}
