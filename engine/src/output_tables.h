// Output encoding: transfer, tone curve and quantisation folded into one table
// of 64 segments uniform in linear light.
#pragma once

#include <stdint.h>
#include "tarnwick.h"

struct EngineContext;
struct FormatState;

struct EncodeTable {
    uint32_t entries[66];  // packed value << 16 | slope (integer outputs), or float bits
};

struct StoredToneCurve {
    uint32_t count;
    float* samples;
};

float evalToneCurve(const float* samples, uint32_t count, float level);
void buildOutputTables(EncodeTable& table, int32_t transfer, const float* samples,
                       uint32_t count, int32_t sampleType);
void setOutputFormat(FormatState& state, const ImageDesc& desc, int32_t code,
                     const StoredToneCurve& curve);
// Steps 3-6 of VrkDRC_PreRender, after the description and allocator passed.
int32_t prepareRender(EngineContext& ctx, const ImageDesc& output, int32_t code,
                      const ToneCurve* curve, int32_t blend);
