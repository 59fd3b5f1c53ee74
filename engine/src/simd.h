// Four-wide single-precision helpers. The transcendental functions come from
// glibc's vector math library (libmvec, 1-4 ULP); rcp and rsqrt refine the
// processor's estimates by one Newton step.
#pragma once

#include <math.h>
#include <stdint.h>
#include <xmmintrin.h>
#include <emmintrin.h>

extern "C" {
__m128 _ZGVbN4v_expf(__m128 x);
__m128 _ZGVbN4v_logf(__m128 x);
__m128 _ZGVbN4vv_powf(__m128 x, __m128 y);
__m128 _ZGVbN4v_tanhf(__m128 x);
__m128d _ZGVbN2v_tanh(__m128d x);  // double precision, two wide
}

namespace simd {

inline __m128 exp4(__m128 x) { return _ZGVbN4v_expf(x); }
inline __m128 log4(__m128 x) { return _ZGVbN4v_logf(x); }
inline __m128 pow4(__m128 x, __m128 y) { return _ZGVbN4vv_powf(x, y); }
inline __m128 tanh4(__m128 x) { return _ZGVbN4v_tanhf(x); }
// Measured against hand-written polynomial forms (Horner, one block at a
// time): libmvec's exp, log and tanh took 2.9, 3.3 and 4.4 ns per four lanes,
// the polynomial forms 4.4, 6.5 and 9.4, so these stay.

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

// Number of leading samples before p reaches a 16-byte boundary, at most n.
inline unsigned headCount(const float* p, unsigned n) {
    unsigned misalign = unsigned((reinterpret_cast<uintptr_t>(p) >> 2) & 3u);
    unsigned head = misalign ? 4u - misalign : 0u;
    return head < n ? head : n;
}

// min and max with the SSE rule, for scalar and four-wide values alike: the
// second operand is returned when either is a NaN.
inline float vmin(float a, float b) { return a < b ? a : b; }
inline float vmax(float a, float b) { return a > b ? a : b; }
inline __m128 vmin(__m128 a, __m128 b) { return _mm_min_ps(a, b); }
inline __m128 vmax(__m128 a, __m128 b) { return _mm_max_ps(a, b); }

// The same operations for a float and for four floats, so that a formula
// written once as a template serves the scalar and the four-wide path. The
// scalar forms are exact (true division and square root); the four-wide
// division and square root refine the processor's estimates.
inline float expv(float x) { return expf(x); }
inline float logv(float x) { return logf(x); }
inline float powv(float x, float y) { return powf(x, y); }
inline float tanhv(float x) { return tanhf(x); }
inline float divv(float a, float b) { return a / b; }
inline float absv(float x) { return fabsf(x); }
inline bool lessEq(float a, float b) { return a <= b; }
inline bool greater(float a, float b) { return a > b; }
inline float select(bool m, float a, float b) { return m ? a : b; }
inline __m128 expv(__m128 x) { return exp4(x); }
inline __m128 logv(__m128 x) { return log4(x); }
inline __m128 powv(__m128 x, __m128 y) { return pow4(x, y); }
inline __m128 tanhv(__m128 x) { return tanh4(x); }
inline __m128 divv(__m128 a, __m128 b) { return _mm_mul_ps(a, rcp4(b)); }
inline __m128 absv(__m128 x) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), x); }
inline __m128 lessEq(__m128 a, __m128 b) { return _mm_cmple_ps(a, b); }
inline __m128 greater(__m128 a, __m128 b) { return _mm_cmpgt_ps(a, b); }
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
