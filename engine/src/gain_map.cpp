// Gain map: the soft-limited move of each pixel towards its stretched target.
#include "gain_map.h"

#include <math.h>

#include "context.h"
#include "params.h"
#include "resample.h"
#include "simd.h"

namespace {

// ---- the formula for one pixel, as written: the scalar path ----------------

// The local white level as a linear value before its limit at 1:
// (exp(8 Y))^(1/8), not exp(Y), so that it becomes 0 where exp(8 Y)
// underflows.
inline float whiteLinear(float Y) { return powf(expf(Y * 8.0f), 0.125f); }

// g for the linear black level e1, detail e2 and white level q, limited to
// [V, 0]. The edges of the logarithms' domain are decided by explicit masks:
// q <= e1 gives g = 0, e2 <= e1 gives V.
float stretchedTarget(float e1, float e2, float q, float lowestTarget) {
    const float mn = simd::vmin(e1, e2);
    if (q <= e1) return 0.0f;
    if (e2 <= e1) return lowestTarget;
    const float g = logf(e2 - mn) - logf(q - e1);
    return simd::vmax(simd::vmin(g, 0.0f), lowestTarget);
}

// s, the soft limit of the move from L: shared by both paths.
template <class T>
SIMD_INLINE T moveLimit(T L, float rangeTerm) {
    using simd::splat;
    const T one = splat(L, 1.0f);
    T rl = L + rangeTerm;
    T s1 = rl * 1.65f * simd::vmax(rl * 0.14285715f, one);
    T al = simd::absv(L);
    T s2 = al * 1.65f * simd::vmax(al * 0.6060606f, one);
    return simd::vmax(simd::vmin(s1, s2), splat(L, 0.000001f));
}

// O = L + s tanh((g - L) / s); outside preview mode the gain exp(O - L).
float gainPixel(float X, float Y, float D, float L, float rangeTerm, int32_t previewMode,
                float lowestTarget) {
    const float q = simd::vmin(whiteLinear(Y), 1.0f);
    const float g = stretchedTarget(expf(X), expf(D), q, lowestTarget);
    const float s = moveLimit(L, rangeTerm);
    const float o = L + s * tanhf((g - L) / s);
    return previewMode ? o : expf(o - L);
}

// ---- four pixels at a time -----------------------------------------------------

// The white level: where 8 Y lies in the range of normal floats, exp(Y),
// which equals the power to within a unit in the last place; elsewhere the
// eighth root of exp(8 Y) by three correctly rounded square roots, which
// gives the power's 0 where exp(8 Y) underflows.
SIMD_INLINE __m128 whiteLinear4(__m128 Y) {
    // 8 Y < -87 exactly where Y < -10.875 (a product by 8 is exact).
    if (_mm_movemask_ps(_mm_cmplt_ps(Y, _mm_set1_ps(-10.875f))) == 0) return simd::expPoly(Y);
    return _mm_sqrt_ps(_mm_sqrt_ps(_mm_sqrt_ps(simd::expPoly(_mm_mul_ps(Y, _mm_set1_ps(8.0f))))));
}

// The steps of the four-wide path, each over the blocks of a chunk of 64
// samples (the chunk's own buffers are aligned; the plane rows need not be).
struct GainChunk {
    alignas(16) float e1[64], e2[64], q[64], s[64];
};

// Step 1: the linear levels e1 = exp(X), e2 = exp(D), q = min(white, 1).
SIMD_INLINE void linearLevels4(GainChunk& c, uint32_t i, const float* X, const float* D,
                               const float* Y) {
    _mm_store_ps(c.e1 + i, simd::expPoly(_mm_loadu_ps(X)));
    _mm_store_ps(c.e2 + i, simd::expPoly(_mm_loadu_ps(D)));
    _mm_store_ps(c.q + i, _mm_min_ps(whiteLinear4(_mm_loadu_ps(Y)), _mm_set1_ps(1.0f)));
}

// Step 2, into e1: the quotient whose logarithm is g before its limits,
// with the edges of the domain folded in: 1 (g = 0) where q <= e1, and 1e-30
// (a logarithm of -69, below every V, so g = V) where e2 <= e1. Elsewhere
// e2 - min(e1, e2) is e2 - e1, and the quotient (e2 - e1) / (q - e1) of two
// positive values is taken once instead of two logarithms.
SIMD_INLINE void targetQuotient4(GainChunk& c, uint32_t i) {
    const __m128 e1 = _mm_load_ps(c.e1 + i), e2 = _mm_load_ps(c.e2 + i), q = _mm_load_ps(c.q + i);
    const __m128 r = _mm_div_ps(_mm_sub_ps(e2, e1), _mm_sub_ps(q, e1));
    const __m128 low = simd::select(_mm_cmple_ps(e2, e1), _mm_set1_ps(1e-30f), r);
    _mm_store_ps(c.e1 + i, simd::select(_mm_cmple_ps(q, e1), _mm_set1_ps(1.0f), low));
}

// Step 3, into e1: g limited to [V, 0], then the argument (g - L) / s of the
// tanh (a true division); s is kept for step 5.
SIMD_INLINE void tanhArgument4(GainChunk& c, uint32_t i, const float* L, float rangeTerm,
                               __m128 lowest) {
    const __m128 g = simd::logPolyPositive(_mm_load_ps(c.e1 + i));
    const __m128 gl = _mm_max_ps(_mm_min_ps(g, _mm_setzero_ps()), lowest);
    const __m128 l = _mm_loadu_ps(L), s = moveLimit(l, rangeTerm);
    _mm_store_ps(c.s + i, s);
    _mm_store_ps(c.e1 + i, _mm_div_ps(_mm_sub_ps(gl, l), s));
}

// Step 4, in place: the tanh.
SIMD_INLINE void softLimit4(GainChunk& c, uint32_t i) {
    _mm_store_ps(c.e1 + i, simd::tanhPoly(_mm_load_ps(c.e1 + i)));
}

// Step 5: O = L + s tanh, stored, or its gain exp(O - L).
SIMD_INLINE void output4(GainChunk& c, uint32_t i, float* out, const float* L, bool gains) {
    const __m128 l = _mm_loadu_ps(L);
    const __m128 o = _mm_add_ps(l, _mm_mul_ps(_mm_load_ps(c.s + i), _mm_load_ps(c.e1 + i)));
    _mm_storeu_ps(out, gains ? simd::expPoly(_mm_sub_ps(o, l)) : o);
}

// The formula over one row, in chunks of 64 samples and one short step at a
// time over a chunk: the blocks of a step are independent, and the core
// overlaps them only while a step's chain of latencies is short (measured on
// 4096 samples, one core: all of a pixel in one step 16 ns a pixel, these
// five steps 5.7, the former six steps of vector-library calls 9.0). The
// pixels after the last block of four go through the scalar formula.
void gainRow(const float* black, const float* white, float* gain, const float* lum, uint32_t n,
             float rangeTerm, int32_t previewMode, float lowestTarget) {
    GainChunk chunk;
    const uint32_t n4 = n & ~3u;
    const __m128 lowest = _mm_set1_ps(lowestTarget);
    for (uint32_t c = 0; c < n4; c += 64) {
        const uint32_t m = n4 - c < 64 ? n4 - c : 64;
        float* o = gain + c;
        const float *l = lum + c, *x = black + c, *y = white + c;
        for (uint32_t i = 0; i < m; i += 4) linearLevels4(chunk, i, x + i, o + i, y + i);
        for (uint32_t i = 0; i < m; i += 4) targetQuotient4(chunk, i);
        for (uint32_t i = 0; i < m; i += 4) tanhArgument4(chunk, i, l + i, rangeTerm, lowest);
        for (uint32_t i = 0; i < m; i += 4) softLimit4(chunk, i);
        for (uint32_t i = 0; i < m; i += 4) output4(chunk, i, o + i, l + i, !previewMode);
    }
    for (uint32_t i = n4; i < n; ++i)
        gain[i] = gainPixel(black[i], white[i], gain[i], lum[i], rangeTerm, previewMode,
                            lowestTarget);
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
// rules of the second expansion apply at its own last column and row. Level
// planes one sample wide or high (images of 4 pixels or fewer in that
// direction) are taken as constant along it, as the expand taps do for a
// single sample.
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
