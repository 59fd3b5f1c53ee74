// Output encoding: transfer, tone curve and quantisation folded into one table
// of 64 segments uniform in linear light, and the encoders that read it.
#pragma once

#include <stdint.h>
#include <string.h>
#include "tarnwick.h"

struct EngineContext;
struct FormatState;

enum { kEncodeSegments = 64, kLevels8Positions = 4096 };

struct EncodeTable {
    // Integer outputs: entries 0..63 packed, the level `value` at the segment's start in
    // bits 31..16 and the low 16 bits of its `slope`. Float outputs: entries 0..65 hold
    // the bits of the output value at k / 64.
    uint32_t entries[66];
    // Integer outputs: every segment's slope in full. A 16-bit segment of a steep curve
    // can rise by more than 32767 levels, which the packed form cannot hold; the encoders
    // read the slope here.
    int32_t slopes[kEncodeSegments];
    // 8-bit outputs: the level of each of the 4096 positions (segment << 6 | six more
    // bits), so encoding a sample is one table read.
    uint8_t levels8[kLevels8Positions];
};

struct StoredToneCurve {
    uint32_t count;
    float* samples;
};

inline int32_t encodeValue(const EncodeTable& t, uint32_t k) { return int32_t(t.entries[k] >> 16); }

inline float encodeEntryFloat(const EncodeTable& t, uint32_t k) {
    float f;
    memcpy(&f, &t.entries[k], sizeof f);
    return f;
}

// The largest float below 1. Clamping an integer encoder's input to it gives the same
// level as clamping to 1 (both land in the last segment, whose slope is 0).
constexpr float kBelowOne = 0x1.fffffep-1f;

// floor(x * 2^31) of x clamped into [0, 1): values below 2^-31 (also negatives and NaN)
// give 0, values of 1 or more (also +inf) the last segment.
inline uint32_t encodePosition(float x) {
    x = x > 0.0f ? x : 0.0f;
    x = x < kBelowOne ? x : kBelowOne;
    return uint32_t(int32_t(x * 2147483648.0f));
}

// 8-bit level of segment k at position q of 64: value + floor(q * slope / 64).
inline int32_t encodeLevel8At(const EncodeTable& t, uint32_t k, uint32_t q) {
    return encodeValue(t, k) + ((int32_t(q) * t.slopes[k]) >> 6);
}

inline int32_t encodeLevel8(const EncodeTable& t, float x) {
    return t.levels8[encodePosition(x) >> 19];
}

// 16-bit level: the next sixteen bits after the segment's six.
inline int32_t encodeLevel16(const EncodeTable& t, float x) {
    uint32_t u = encodePosition(x);
    uint32_t k = u >> 25, q = (u >> 9) & 65535u;
    return encodeValue(t, k) + int32_t((int64_t(q) * t.slopes[k]) >> 16);
}

// Float output of a work value clamped into [0, 1] (NaN gives entry 0).
inline float encodeFloat(const EncodeTable& t, float x) {
    x = x > 0.0f ? x : 0.0f;
    x = x < 1.0f ? x : 1.0f;
    float p = x * 64.0f;
    uint32_t j = uint32_t(p);
    float f = p - float(j);
    uint32_t k = j > 63 ? 64 : j;
    float a = encodeEntryFloat(t, k);
    return a + (encodeEntryFloat(t, k + 1) - a) * f;
}

float evalToneCurve(const float* samples, uint32_t count, float level);
void buildOutputTables(EncodeTable& table, int32_t transfer, const float* samples,
                       uint32_t count, int32_t sampleType);
void setOutputFormat(FormatState& state, const ImageDesc& desc, int32_t code,
                     const StoredToneCurve& curve);
// Copies the curve when one is given, rebuilds the encode table for a new
// layout or curve and stores the output's size; VRK_ERR_NO_MEMORY when the
// copy's block cannot be had. The caller has made every check.
int32_t prepareRender(EngineContext& ctx, const ImageDesc& output, int32_t code,
                      const ToneCurve* curve);
