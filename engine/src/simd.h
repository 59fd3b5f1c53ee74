// Four-wide single-precision helpers. exp comes from glibc's vector math
// library (libmvec, 1-4 ULP) and, with ln and tanh, as inline polynomial
// forms; rcp and rsqrt refine the processor's estimates by one Newton step.
#pragma once

#include <math.h>
#include <stdint.h>
#include <xmmintrin.h>
#include <emmintrin.h>

extern "C" {
__m128 _ZGVbN4v_expf(__m128 x);
__m128d _ZGVbN2v_tanh(__m128d x);  // double precision, two wide
}

namespace simd {

// Forced inlining for the polynomial forms and the formulas built on them:
// a call would spill every register and break the overlap of blocks.
#define SIMD_INLINE inline __attribute__((always_inline))

inline __m128 exp4(__m128 x) { return _ZGVbN4v_expf(x); }
// The library form serves the stages that call it once per block. Against
// the inline form below, in a loop of independent blocks (ns per four lanes,
// one core): 3.1 against 2.4.

// Inline four-wide exp, log and tanh on SSE2 alone, without calls, for loops
// that evaluate them on many independent blocks: the out-of-order core then
// overlaps the blocks, where a call is a barrier that also spills every
// register. Each stays within 4 units in the last place of the scalar
// function over the whole float range (tested); the only branch is exp's,
// for blocks beyond +-87.

// exp(x) = 2^n e^r, n = round(x log2 e), r = x - n ln 2 in two parts
// (the first, 0.693359375, times n is exact), |r| <= ln 2 / 2, and
// e^r = 1 + r + r^2 P(r), P fitted for relative error. For every float, 2^n
// is applied as two factors 2^(n/2) and 2^(n - n/2), so the exponent bits
// stay valid from -159 to 144 and results below the normal floats round
// once, as subnormals. Beyond the clamp the result is 0 or infinity anyway;
// a NaN passes the clamp (it is the second operand of min and max) and comes
// out as NaN.

// e^r - 1 to degree 6 (0.05 units in the last place of its own error), for
// the tanh.
SIMD_INLINE __m128 expReduced(__m128 r) {
    const __m128 r2 = _mm_mul_ps(r, r);
    const __m128 a =
        _mm_add_ps(_mm_set1_ps(4.9999993451e-1f), _mm_mul_ps(r, _mm_set1_ps(1.6666520688e-1f)));
    const __m128 b =
        _mm_add_ps(_mm_set1_ps(4.1668387411e-2f), _mm_mul_ps(r, _mm_set1_ps(8.3687100353e-3f)));
    const __m128 c = _mm_mul_ps(r2, _mm_set1_ps(1.3814610826e-3f));
    const __m128 p = _mm_add_ps(a, _mm_mul_ps(r2, _mm_add_ps(b, c)));
    return _mm_add_ps(_mm_mul_ps(p, r2), r);  // e^r - 1
}
// e^r - 1 to degree 5, for exp itself: 1.8 units in the last place of its
// own error, 2 in all against expf, and 7 % less time for the gain row than
// degree 6. The tanh keeps degree 6: its small arguments need the term.
SIMD_INLINE __m128 expReducedShort(__m128 r) {
    const __m128 r2 = _mm_mul_ps(r, r);
    const __m128 a =
        _mm_add_ps(_mm_set1_ps(4.9999231762e-1f), _mm_mul_ps(r, _mm_set1_ps(1.6667114452e-1f)));
    const __m128 b =
        _mm_add_ps(_mm_set1_ps(4.1890116253e-2f), _mm_mul_ps(r, _mm_set1_ps(8.3125269692e-3f)));
    return _mm_add_ps(_mm_mul_ps(_mm_add_ps(a, _mm_mul_ps(r2, b)), r2), r);
}
// n = round(x log2 e) and r = x - n ln 2, the first part of ln 2 times n
// being exact.
SIMD_INLINE __m128 expReduce(__m128 x, __m128i& n) {
    n = _mm_cvtps_epi32(_mm_mul_ps(x, _mm_set1_ps(1.44269504f)));
    const __m128 fn = _mm_cvtepi32_ps(n);
    const __m128 r = _mm_sub_ps(x, _mm_mul_ps(fn, _mm_set1_ps(0.693359375f)));
    return _mm_sub_ps(r, _mm_mul_ps(fn, _mm_set1_ps(-2.12194440e-4f)));
}
SIMD_INLINE __m128 powerOfTwo(__m128i n) {
    return _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23));
}
// Every float: the clamp and the two factors.
SIMD_INLINE __m128 expPolyWide(__m128 x) {
    x = _mm_min_ps(_mm_set1_ps(100.0f), _mm_max_ps(_mm_set1_ps(-110.0f), x));
    __m128i n;
    const __m128 y = _mm_add_ps(expReducedShort(expReduce(x, n)), _mm_set1_ps(1.0f));
    const __m128i n1 = _mm_srai_epi32(n, 1);
    return _mm_mul_ps(_mm_mul_ps(y, powerOfTwo(n1)), powerOfTwo(_mm_sub_epi32(n, n1)));
}
// |x| <= 87 in every lane (normal results): one factor, no clamp.
SIMD_INLINE __m128 expPolyNormal(__m128 x) {
    __m128i n;
    const __m128 y = _mm_add_ps(expReducedShort(expReduce(x, n)), _mm_set1_ps(1.0f));
    return _mm_mul_ps(y, powerOfTwo(n));
}
// The wide form only for blocks with a lane beyond +-87 (or a NaN), which
// the engine's log-luminance values practically never reach: the branch is
// predicted, and the common form is a quarter faster (2.4 against 3.3 ns).
SIMD_INLINE __m128 expPoly(__m128 x) {
    const __m128 ax = _mm_andnot_ps(_mm_set1_ps(-0.0f), x);
    if (_mm_movemask_ps(_mm_cmpnle_ps(ax, _mm_set1_ps(87.0f)))) return expPolyWide(x);
    return expPolyNormal(x);
}

// ln x for positive, finite, normal x: x = 2^k m with m in [sqrt(1/2),
// sqrt(2)) (found by offsetting the bits by those of sqrt(1/2)), f = m - 1
// (exact), s = f / (2 + f), and ln m = f - f^2/2 + s (f^2/2 + R(s^2)) with
// the classic minimax R; k ln 2 in two parts. Other inputs give a finite
// value that means nothing (for a subnormal, one below -87).
SIMD_INLINE __m128 logPolyPositive(__m128 x) {
    const __m128i off = _mm_set1_epi32(0x3f3504f3);
    const __m128i ix = _mm_sub_epi32(_mm_castps_si128(x), off);
    const __m128 k = _mm_cvtepi32_ps(_mm_srai_epi32(ix, 23));
    const __m128 m = _mm_castsi128_ps(
        _mm_add_epi32(_mm_and_si128(ix, _mm_set1_epi32(0x007fffff)), off));
    const __m128 f = _mm_sub_ps(m, _mm_set1_ps(1.0f));
    const __m128 s = _mm_div_ps(f, _mm_add_ps(f, _mm_set1_ps(2.0f)));
    const __m128 z = _mm_mul_ps(s, s), w = _mm_mul_ps(z, z);
    const __m128 t1 = _mm_mul_ps(
        w, _mm_add_ps(_mm_set1_ps(0.40000972152f), _mm_mul_ps(w, _mm_set1_ps(0.24279078841f))));
    const __m128 t2 = _mm_mul_ps(
        z, _mm_add_ps(_mm_set1_ps(0.66666662693f), _mm_mul_ps(w, _mm_set1_ps(0.28498786688f))));
    const __m128 hfsq = _mm_mul_ps(_mm_mul_ps(f, f), _mm_set1_ps(0.5f));
    __m128 r = _mm_mul_ps(s, _mm_add_ps(hfsq, _mm_add_ps(t2, t1)));
    r = _mm_add_ps(r, _mm_mul_ps(k, _mm_set1_ps(9.0580006145e-6f)));
    r = _mm_add_ps(_mm_sub_ps(r, hfsq), f);
    return _mm_add_ps(r, _mm_mul_ps(k, _mm_set1_ps(6.9313812256e-1f)));
}

// tanh u = t / (t + 2) with t = expm1(2 |u|), the sign of u put back. expm1
// shares exp's reduction; with 2 |u| clamped to 20 (tanh is 1 in floats
// from 9.01 on) n stays in 0 .. 29 and a single factor 2^n does; for n = 0
// t is the polynomial itself, so small arguments keep their precision.
SIMD_INLINE __m128 tanhPoly(__m128 u) {
    const __m128 signBit = _mm_set1_ps(-0.0f);
    const __m128 a = _mm_andnot_ps(signBit, u);
    const __m128 y = _mm_min_ps(_mm_set1_ps(20.0f), _mm_add_ps(a, a));
    __m128i n;
    const __m128 em1 = expReduced(expReduce(y, n));
    const __m128 scale = powerOfTwo(n);
    const __m128 t =
        _mm_add_ps(_mm_mul_ps(em1, scale), _mm_sub_ps(scale, _mm_set1_ps(1.0f)));
    const __m128 th = _mm_div_ps(t, _mm_add_ps(t, _mm_set1_ps(2.0f)));
    return _mm_or_ps(th, _mm_and_ps(signBit, u));
}

// 1 / y from the estimate r: r * (2 - y * r).
inline __m128 rcp4(__m128 y) {
    __m128 r = _mm_rcp_ps(y);
    return _mm_mul_ps(r, _mm_sub_ps(_mm_set1_ps(2.0f), _mm_mul_ps(y, r)));
}

// sqrt(x) from the reciprocal-square-root estimate r: x * r * (3 - x * r^2) / 2;
// a square root of 0 gives 0.
inline __m128 sqrt4(__m128 x) {
    __m128 r = _mm_rsqrt_ps(x);
    __m128 xr = _mm_mul_ps(x, r);
    __m128 s = _mm_mul_ps(_mm_mul_ps(xr, _mm_sub_ps(_mm_set1_ps(3.0f), _mm_mul_ps(xr, r))),
                          _mm_set1_ps(0.5f));
    return _mm_and_ps(s, _mm_cmpgt_ps(x, _mm_setzero_ps()));
}

// min and max with the SSE rule, for scalar and four-wide values alike: the
// second operand is returned when either is a NaN.
inline float vmin(float a, float b) { return a < b ? a : b; }
inline float vmax(float a, float b) { return a > b ? a : b; }
inline __m128 vmin(__m128 a, __m128 b) { return _mm_min_ps(a, b); }
inline __m128 vmax(__m128 a, __m128 b) { return _mm_max_ps(a, b); }

// The same operations for a float and for four floats, so that a formula
// written once as a template serves the scalar and the four-wide path. The
// scalar square root is exact; the four-wide one refines the processor's
// estimate.
inline float expv(float x) { return expf(x); }
inline float absv(float x) { return fabsf(x); }
inline float sqrtv(float x) { return sqrtf(x); }
inline __m128 expv(__m128 x) { return exp4(x); }
inline __m128 absv(__m128 x) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), x); }
inline __m128 sqrtv(__m128 x) { return sqrt4(x); }
// Lanes of a where the mask is set, of b elsewhere.
inline __m128 select(__m128 m, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b));
}

// v in the shape of x: a float, or four copies of it.
inline float splat(float, float v) { return v; }
inline __m128 splat(__m128, float v) { return _mm_set1_ps(v); }

// dst[i] = f(src[i]...) for i < n: four samples at a time, then a scalar
// tail. f is written once (a generic lambda) and serves both paths, so they
// compute the same formula. dst may be one of the sources.
template <class F, class... Src>
inline void mapRow(float* dst, uint32_t n, F f, const Src*... src) {
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(dst + i, f(_mm_loadu_ps(src + i)...));
    for (; i < n; ++i) dst[i] = f(src[i]...);
}

}  // namespace simd
