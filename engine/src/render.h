// Block rendering: gains applied to linear light, encoded into the output.
#pragma once

#include <stdint.h>
#include "tarnwick.h"

struct EngineContext;
struct EncodeTable;
struct LookupTable;

bool blockFitsScratch(const EngineContext& ctx, const BlockDesc& source);
// Checks of a caller's blocks beyond the width test; VRK_OK when they may be rendered.
int32_t checkRenderBlocks(const EngineContext& ctx, const BlockDesc& source,
                          const BlockDesc& target);
void renderBlockRows(EngineContext& ctx, const BlockDesc& source, const BlockDesc& target);

// m = (g - 1) * blend + 1, rounded once to single precision.
inline float gainFactor(float gain, float blend) {
    return float((double(gain) - 1.0) * double(blend) + 1.0);
}

// Which path the row kernels that have a four-wide body take; the scalar one stays
// compiled so the two can be compared.
enum class RowPath { Vector, Scalar };

// ---- Conversion family: a source row into three gained linear floats a pixel --------
// `step` is the pixel's size and `first` the position of colour sample 0, in samples.

void applyGainRowRgb8(const float* gains, const uint8_t* src, float* work,
                      const LookupTable& table, uint32_t count, uint32_t step, uint32_t first,
                      float blend, RowPath path = RowPath::Vector);
void applyGainRowRgb16(const float* gains, const uint8_t* src, float* work,
                       const LookupTable& table, uint32_t count, uint32_t step, uint32_t first,
                       float blend);
// Linear transfers take the samples themselves; sRGB reads the float render table.
void applyGainRowFloat(const float* gains, const uint8_t* src, float* work,
                       const LookupTable& table, uint32_t count, uint32_t step, uint32_t first,
                       int32_t transfer, float blend, RowPath path = RowPath::Vector);
void applyGainRowXycc8(const float* gains, const uint8_t* src, float* work,
                       const LookupTable& table, uint32_t count, uint32_t step, uint32_t first,
                       float blend);
// Y, Cb and Cr rows start at the first pixel's samples; with half-width chroma pixels
// i and i + 1 share a chroma sample when i + phase is even (phase 1: the row starts at
// an odd image column, whose chroma sample it shares with the pixel before it).
void applyGainRowYccPlanar(const float* gains, const uint8_t* y, const uint8_t* cb,
                           const uint8_t* cr, float* work, const LookupTable& table,
                           uint32_t count, int32_t chromaLayout, uint32_t phase, float blend);

// ---- 8-bit interleaved input straight into 8-bit interleaved output ------------------
// The conversion and the writer fused, with no work row in between; the bytes are those of
// applyGainRowRgb8 followed by writeRowRgb8.

// Tables of renderRowRgb8, made once a block from the render and encode tables.
struct Rgb8Tables {
    // The 8-bit render table times 4096, the 8-bit encoder's position scale, so that a
    // gained sample is its level position with no further multiply. Exact: a power-of-two
    // scale commutes with rounding, and where it would not (a subnormal or an overflowing
    // product) both forms clamp to the same end position.
    float scaled[256];
    // The level of each byte at a gain factor of exactly 1: the factor of every finite gain
    // at blend 0, the compression switched off.
    uint8_t unitLevels[256];
};
void prepareRgb8Tables(const LookupTable& render, const EncodeTable& encode, Rgb8Tables& tables);
void renderRowRgb8(const float* gains, const uint8_t* src, uint8_t* dst, const Rgb8Tables& tables,
                   const EncodeTable& table, uint32_t count, uint32_t inStep, uint32_t inFirst,
                   uint32_t outStep, uint32_t outFirst, float blend,
                   RowPath path = RowPath::Vector);

// ---- Writer family: the work row encoded into a target row --------------------------

void writeRowRgb8(const float* work, uint8_t* dst, const EncodeTable& table, uint32_t count,
                  uint32_t step, uint32_t first, RowPath path = RowPath::Vector);
void writeRowRgb16(const float* work, uint8_t* dst, const EncodeTable& table, uint32_t count,
                   uint32_t step, uint32_t first);
void writeRowFloat(const float* work, uint8_t* dst, const EncodeTable& table, uint32_t count,
                   uint32_t step, uint32_t first);
void writeRowXycc8(const float* work, uint8_t* dst, const EncodeTable& table, uint32_t count,
                   uint32_t step, uint32_t first);
// Y for every pixel; chroma when `writeChroma`, for every pixel when `fullChroma`, else
// once a pixel pair from the pair's second pixel (an unpaired last pixel gives its own);
// `phase` as for applyGainRowYccPlanar.
void writeRowYccPlanar(const float* work, uint8_t* y, uint8_t* cb, uint8_t* cr,
                       const EncodeTable& table, uint32_t count, bool writeChroma,
                       bool fullChroma, uint32_t phase = 0);
