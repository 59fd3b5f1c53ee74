// Gain map: the soft-limited move of each pixel towards its stretched target.
#include "gain_map.h"

#include <math.h>

#include "context.h"
#include "params.h"
#include "resample.h"
#include "simd.h"

namespace {

inline float* rowOf(const PlaneDesc& p, uint32_t y) { return p.data + size_t(y) * p.stride; }

// The local white level as a linear value before its limit at 1:
// (exp(8 Y))^(1/8), not exp(Y), so that it becomes 0 where exp(8 Y)
// underflows. The scalar form is the formula itself. Where 8 Y lies in the
// range of normal floats the four-wide form takes exp(Y), which equals the
// power to within a unit in the last place and spares the four-wide pow
// (measured on 4096 samples: 8.2 ns a pixel for the row against 13.9 with
// the four-wide pow); elsewhere it evaluates the formula.
inline float whiteLinear(float Y) { return powf(expf(Y * 8.0f), 0.125f); }
inline __m128 whiteLinear(__m128 Y) {
    __m128 y8 = _mm_mul_ps(Y, _mm_set1_ps(8.0f));
    if (_mm_movemask_ps(_mm_cmplt_ps(y8, _mm_set1_ps(-87.0f))) == 0) return simd::exp4(Y);
    return simd::pow4(simd::exp4(y8), _mm_set1_ps(0.125f));
}

// ln a - ln b. The four-wide form takes one logarithm of the quotient (a
// reciprocal refined by one Newton step): the same value to within rounding,
// one call fewer (measured: 8.2 against 7.8 ns a pixel for the gain row).
inline float logRatio(float a, float b) { return logf(a) - logf(b); }
inline __m128 logRatio(__m128 a, __m128 b) { return simd::log4(simd::divv(a, b)); }

// g for the linear black level e1, detail e2 and white level q, limited to
// [V, 0]. The edges of the logarithms' domain are decided by explicit masks,
// not by what a min or max makes of a NaN: q <= e1 gives g = 0, e2 <= e1
// gives V.
template <class T>
T stretchedTarget(T e1, T e2, T q, float lowestTarget) {
    using simd::splat;
    const T zero = splat(e1, 0.0f), one = splat(e1, 1.0f), v = splat(e1, lowestTarget);
    T mn = simd::vmin(e1, e2);
    // A logarithm of 0 or less takes a slow path in the vector library; such
    // arguments become 1, and the masks below decide those pixels anyway.
    T above = e2 - mn, room = q - e1;
    above = simd::select(simd::greater(above, zero), above, one);
    room = simd::select(simd::greater(room, zero), room, one);
    T g = logRatio(above, room);
    g = simd::vmax(simd::vmin(g, zero), v);
    g = simd::select(simd::lessEq(e2, e1), v, g);
    return simd::select(simd::lessEq(q, e1), zero, g);
}

// O = L + s tanh((g - L) / s), s the soft limit of the move.
template <class T>
T outputLevel(T g, T L, float rangeTerm) {
    using simd::splat;
    const T one = splat(L, 1.0f);
    T rl = L + rangeTerm;
    T s1 = rl * 1.65f * simd::vmax(rl * 0.14285715f, one);
    T al = simd::absv(L);
    T s2 = al * 1.65f * simd::vmax(al * 0.6060606f, one);
    T s = simd::vmax(simd::vmin(s1, s2), splat(L, 0.000001f));
    return L + s * simd::tanhv(simd::divv(g - L, s));
}

// The formula over one row, in chunks of 64 samples and one step at a time
// over a chunk, so that the transcendental calls of a step are independent
// and overlap; then, outside preview mode, the gain exp(O - L).
// Measured (4096 samples, one core): 13.3 ns a sample as one chain of calls
// per block of four, 8.2 ns in steps.
void gainRow(const float* black, const float* white, float* gain, const float* lum, uint32_t n,
             float rangeTerm, int32_t previewMode, float lowestTarget) {
    float e1[64], e2[64], q[64];
    for (uint32_t c = 0; c < n; c += 64) {
        const uint32_t m = n - c < 64 ? n - c : 64;
        float* o = gain + c;
        const float* l = lum + c;
        simd::mapRow(e1, m, [](auto x) { return simd::expv(x); }, black + c);
        simd::mapRow(e2, m, [](auto d) { return simd::expv(d); }, o);
        simd::mapRow(q, m, [](auto y) { return simd::vmin(whiteLinear(y), simd::splat(y, 1.0f)); },
                     white + c);
        simd::mapRow(e1, m, [lowestTarget](auto a, auto b, auto w) {
            return stretchedTarget(a, b, w, lowestTarget);
        }, e1, e2, q);
        simd::mapRow(o, m, [rangeTerm](auto g, auto L) { return outputLevel(g, L, rangeTerm); },
                     e1, l);
        if (!previewMode)
            simd::mapRow(o, m, [](auto v, auto L) { return simd::expv(v - L); }, o, l);
    }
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
