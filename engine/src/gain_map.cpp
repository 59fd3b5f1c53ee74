// Gain map: the soft-limited move of each pixel towards its stretched target.
#include "gain_map.h"

#include <math.h>

#include "context.h"
#include "params.h"
#include "resample.h"
#include "simd.h"

namespace {

inline float* rowOf(const PlaneDesc& p, uint32_t y) { return p.data + size_t(y) * p.stride; }

// O for black level X, white level Y, clamped detail D and log-luminance L.
// The edges of the logarithms' domain are decided by explicit masks, not by
// what a min or max makes of a NaN: q <= e1 gives g = 0, e2 <= e1 gives V.
template <class T>
T outputLevel(T X, T Y, T D, T L, float rangeTerm, float lowestTarget) {
    using simd::splat;
    const T zero = splat(X, 0.0f), one = splat(X, 1.0f), v = splat(X, lowestTarget);
    T e1 = simd::expv(X);
    T e2 = simd::expv(D);
    T mn = simd::vmin(e1, e2);
    T q = simd::vmin(simd::powv(simd::expv(Y * 8.0f), splat(X, 0.125f)), one);
    T g = simd::logv(e2 - mn) - simd::logv(q - e1);
    g = simd::vmax(simd::vmin(g, zero), v);
    g = simd::select(simd::lessEq(e2, e1), v, g);
    g = simd::select(simd::lessEq(q, e1), zero, g);
    T rl = L + rangeTerm;
    T s1 = rl * 1.65f * simd::vmax(rl * 0.14285715f, one);
    T al = simd::absv(L);
    T s2 = al * 1.65f * simd::vmax(al * 0.6060606f, one);
    T s = simd::vmax(simd::vmin(s1, s2), splat(X, 0.000001f));
    return L + s * simd::tanhv(simd::divv(g - L, s));
}

// The formula over one row; then, outside preview mode, the gain exp(O - L).
void gainRow(const float* black, const float* white, float* gain, const float* lum, uint32_t n,
             float rangeTerm, int32_t previewMode, float lowestTarget) {
    simd::mapRow(gain, n,
                 [=](auto X, auto Y, auto D, auto L) {
                     return outputLevel(X, Y, D, L, rangeTerm, lowestTarget);
                 },
                 black, white, gain, lum);
    if (!previewMode)
        simd::mapRow(gain, n, [](auto o, auto l) { return simd::expv(o - l); }, gain, lum);
}

}  // namespace

float computeRangeTerm(const ParamTable& params) {
    const float dr = float(params.dynamicRange.value);
    const float lm = float(log(double(dr > 3300.0f ? dr : 3300.0f)));
    float t = (lm - 8.0f) * 0.2f;
    if (t < 0.0f) t = 0.0f;
    if (t > 0.999999f) t = 0.999999f;
    const float s = (0.999999f - t) * 0.1f + 0.2f * t;
    return lm + (float(log(double(s * s * s))) + float(log(double(dr))));
}

namespace {

float lowestTargetOf(const ParamTable& params) {
    return logf(0.999f / float(params.dynamicRange.value));
}

}  // namespace

void computeGainRow(const float* blackRow, const float* whiteRow, PlaneDesc& gain,
                    const PlaneDesc& analysis, uint32_t y, uint32_t n, float rangeTerm,
                    int32_t previewMode, float lowestTarget) {
    gainRow(blackRow, whiteRow, rowOf(gain, y), rowOf(analysis, y), n, rangeTerm, previewMode,
            lowestTarget);
}

// The level planes expanded twice on the fly: quarter rows to half rows
// (three rolling half rows and one row of the horizontal step), half rows to
// full rows (three rolling full rows and the finished one), per level plane.
// The intermediate plane keeps its full 2 qw x 2 qh, so the right and bottom
// rules of the second expansion apply at its own last column and row.
void computeGainMapFull(PlaneDesc& gain, const PlaneDesc& analysis, float* rowBuffer,
                        const PlaneDesc& black, const PlaneDesc& white,
                        const ParamTable& params, int32_t previewMode) {
    const float rangeTerm = computeRangeTerm(params), lowest = lowestTargetOf(params);
    const uint32_t qs2 = 2 * black.stride, gs = gain.stride;
    const uint32_t qw = black.width, qh = black.height;
    auto expandTwice = [&](const PlaneDesc& level, float* rows) {
        float* half = rows;               // 4 rows of 2 qs
        float* full = rows + 4 * qs2;     // 4 rows of gs
        auto quarterRow = [&level, qw](uint32_t i, float* dst) {
            expandRowDouble(rowOf(level, i), dst, qw, kEdgeScale);
        };
        ExpandedRows<decltype(quarterRow)> halfRows(half, half + qs2, half + 2 * qs2, qh,
                                                    quarterRow);
        float* halfTmp = half + 3 * qs2;
        auto halfRow = [halfRows, halfTmp, qw](uint32_t i, float* dst) mutable {
            halfRows.fineRow(i, halfTmp, 2 * qw);
            expandRowDouble(halfTmp, dst, 2 * qw, kEdgeScale);
        };
        return ExpandedRows<decltype(halfRow)>(full, full + gs, full + 2 * gs, 2 * qh, halfRow);
    };
    // Per level plane 4 half rows and 4 full rows: 16 qs + 8 gs floats in all.
    const size_t perLevel = size_t(4) * qs2 + size_t(4) * gs;
    auto xRows = expandTwice(black, rowBuffer);
    auto yRows = expandTwice(white, rowBuffer + perLevel);
    float* xRow = rowBuffer + 4 * qs2 + 3 * gs;
    float* yRow = xRow + perLevel;
    for (uint32_t y = 0; y < gain.height; ++y) {
        xRows.fineRow(y, xRow, gain.width);
        yRows.fineRow(y, yRow, gain.width);
        computeGainRow(xRow, yRow, gain, analysis, y, gain.width, rangeTerm, previewMode, lowest);
    }
}

void computeGainMapDirect(PlaneDesc& gain, const PlaneDesc& analysis, const PlaneDesc& black,
                          const PlaneDesc& white, const ParamTable& params,
                          int32_t previewMode) {
    const float rangeTerm = computeRangeTerm(params), lowest = lowestTargetOf(params);
    for (uint32_t y = 0; y < gain.height; ++y)
        computeGainRow(rowOf(black, y), rowOf(white, y), gain, analysis, y, gain.width, rangeTerm,
                       previewMode, lowest);
}
