// Edge-aware variant of the detail stage.
//
// The filter: out[k] = sum_j c(k, j) x[j] / sum_j c(k, j), with c(k, k) = 1 and
// c(k, j) = a^|j-k| times the weights strictly between j and k. It runs as a
// backward accumulation of numerators N and denominators M, then a forward
// pass that carries the left-hand sums P and Q, all scaled by u = 1/a.
#include "edge_aware.h"

#include <math.h>
#include <stddef.h>
#include <string.h>
#include <xmmintrin.h>

#include "context.h"
#include "detail.h"
#include "simd.h"

namespace {

const uint32_t kStripColumns = 16;
const float kPrefilterSharpness = 1.5f;
const float kMultiScaleStart = 0.075f;
// Below this coefficient (a half-life under 1/64 pixel, which the finest
// scales give planes whose width plus height is below about 20) a pass leaves
// its lines as they are: that is the filter's limit, neighbours would add
// less than 2^-64 of their value, and 1/a would overflow or, for a = 0,
// turn every sample into NaN.
const float kSmallestCoefficient = 0x1p-64f;

// --- Row kernel --------------------------------------------------------------

inline float add(float x, float y) { return x + y; }
inline float mul(float x, float y) { return x * y; }
inline float quotient(float x, float y) { return x / y; }
inline __m128 add(__m128 x, __m128 y) { return _mm_add_ps(x, y); }
inline __m128 mul(__m128 x, __m128 y) { return _mm_mul_ps(x, y); }
inline __m128 quotient(__m128 x, __m128 y) { return _mm_div_ps(x, y); }

// One line of n samples in place; num and den hold n entries each. T is a
// float, or four lines side by side in the lanes of an __m128 (the same
// operations in the same order, with exact division, so the same results).
template <class T>
void filterLine(T* x, const T* w, uint32_t n, T* num, T* den, T a, T u, T one) {
    if (n < 2) return;
    num[n - 1] = x[n - 1];
    den[n - 1] = one;
    for (uint32_t i = n - 2; i >= 1; --i) {
        T aw = mul(a, w[i]);
        num[i] = add(x[i], mul(aw, num[i + 1]));
        den[i] = add(one, mul(aw, den[i + 1]));
    }
    T x0 = x[0];
    x[0] = quotient(add(mul(u, x0), num[1]), add(den[1], u));
    T p = x0, q = one;
    for (uint32_t i = 1; i + 1 < n; ++i) {
        T xi = x[i];
        x[i] = quotient(add(add(mul(u, xi), p), num[i + 1]), add(add(u, q), den[i + 1]));
        T aw = mul(a, w[i]);
        p = add(mul(p, aw), xi);
        q = add(mul(q, aw), one);
    }
    x[n - 1] = quotient(add(mul(u, x[n - 1]), p), add(q, u));
}

// Samples i of four rows into lane k of out[i], and back.
void interleaveRows(float* const rows[4], uint32_t n, __m128* out) {
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 c0 = _mm_loadu_ps(rows[0] + i), c1 = _mm_loadu_ps(rows[1] + i);
        __m128 c2 = _mm_loadu_ps(rows[2] + i), c3 = _mm_loadu_ps(rows[3] + i);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        out[i] = c0;
        out[i + 1] = c1;
        out[i + 2] = c2;
        out[i + 3] = c3;
    }
    for (; i < n; ++i) out[i] = _mm_setr_ps(rows[0][i], rows[1][i], rows[2][i], rows[3][i]);
}

void deinterleaveRows(const __m128* in, uint32_t n, float* const rows[4]) {
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 c0 = in[i], c1 = in[i + 1], c2 = in[i + 2], c3 = in[i + 3];
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        _mm_storeu_ps(rows[0] + i, c0);
        _mm_storeu_ps(rows[1] + i, c1);
        _mm_storeu_ps(rows[2] + i, c2);
        _mm_storeu_ps(rows[3] + i, c3);
    }
    for (; i < n; ++i) {
        float t[4];
        _mm_storeu_ps(t, in[i]);
        for (int k = 0; k < 4; ++k) rows[k][i] = t[k];
    }
}

// --- Column kernel -----------------------------------------------------------

// A strip of `cols` (1..16) columns. Accumulator slot s holds row h-1-s, so
// the backward pass writes the buffer front to back. Groups of four columns
// go through SSE, the rest one by one with double intermediates.
void filterStrip(float* plane, const float* weights, uint32_t cols, uint32_t h, size_t stride,
                 float* buffer, float a, float u) {
    float* num = buffer;
    float* den = buffer + size_t(kStripColumns) * h;
    const uint32_t vecCols = cols & ~3u;
    const __m128 va = _mm_set1_ps(a), vu = _mm_set1_ps(u), one = _mm_set1_ps(1.0f);
    const double da = a, du = u;

    // Backward accumulation, rows h-1 down to 1.
    {
        const float* x = plane + size_t(h - 1) * stride;
        memcpy(num, x, cols * sizeof(float));
        for (uint32_t j = 0; j < cols; ++j) den[j] = 1.0f;
    }
    for (uint32_t r = h - 2; r >= 1; --r) {
        const float* x = plane + size_t(r) * stride;
        const float* w = weights + size_t(r) * stride;
        size_t slot = size_t(kStripColumns) * (h - 1 - r);
        float* n = num + slot;
        float* d = den + slot;
        const float* nNext = n - kStripColumns;
        const float* dNext = d - kStripColumns;
        uint32_t j = 0;
        for (; j < vecCols; j += 4) {
            __m128 aw = _mm_mul_ps(va, _mm_loadu_ps(w + j));
            _mm_storeu_ps(n + j, _mm_add_ps(_mm_loadu_ps(x + j),
                                            _mm_mul_ps(aw, _mm_loadu_ps(nNext + j))));
            _mm_storeu_ps(d + j, _mm_add_ps(one, _mm_mul_ps(aw, _mm_loadu_ps(dNext + j))));
        }
        for (; j < cols; ++j) {
            double aw = da * double(w[j]);
            n[j] = float(double(x[j]) + aw * double(nNext[j]));
            d[j] = float(1.0 + aw * double(dNext[j]));
        }
    }

    // Forward output. Row 0 sees only its right-hand side; P and Q carry the
    // input values, not the outputs.
    __m128 p[4], q[4];
    double ps[3], qs[3];
    {
        size_t slot = size_t(kStripColumns) * (h - 2);
        const float* n = num + slot;
        const float* d = den + slot;
        float* x = plane;
        uint32_t j = 0;
        for (; j < vecCols; j += 4) {
            __m128 xv = _mm_loadu_ps(x + j);
            __m128 top = _mm_add_ps(_mm_mul_ps(vu, xv), _mm_loadu_ps(n + j));
            __m128 bottom = _mm_add_ps(_mm_loadu_ps(d + j), vu);
            _mm_storeu_ps(x + j, _mm_mul_ps(top, simd::rcp4(bottom)));
            p[j / 4] = xv;
            q[j / 4] = one;
        }
        for (; j < cols; ++j) {
            double xv = x[j];
            x[j] = float((du * xv + double(n[j])) / (double(d[j]) + du));
            ps[j - vecCols] = xv;
            qs[j - vecCols] = 1.0;
        }
    }
    for (uint32_t r = 1; r + 1 < h; ++r) {
        float* x = plane + size_t(r) * stride;
        const float* w = weights + size_t(r) * stride;
        size_t slot = size_t(kStripColumns) * (h - 2 - r);
        const float* n = num + slot;
        const float* d = den + slot;
        uint32_t j = 0;
        for (; j < vecCols; j += 4) {
            __m128 xv = _mm_loadu_ps(x + j);
            __m128& pv = p[j / 4];
            __m128& qv = q[j / 4];
            __m128 top = _mm_add_ps(_mm_add_ps(_mm_mul_ps(vu, xv), pv), _mm_loadu_ps(n + j));
            __m128 bottom = _mm_add_ps(_mm_add_ps(vu, qv), _mm_loadu_ps(d + j));
            _mm_storeu_ps(x + j, _mm_mul_ps(top, simd::rcp4(bottom)));
            __m128 aw = _mm_mul_ps(va, _mm_loadu_ps(w + j));
            pv = _mm_add_ps(_mm_mul_ps(pv, aw), xv);
            qv = _mm_add_ps(_mm_mul_ps(qv, aw), one);
        }
        for (; j < cols; ++j) {
            double xv = x[j];
            double& pd = ps[j - vecCols];
            double& qd = qs[j - vecCols];
            x[j] = float((du * xv + pd + double(n[j])) / (du + qd + double(d[j])));
            double aw = da * double(w[j]);
            pd = pd * aw + xv;
            qd = qd * aw + 1.0;
        }
    }
    {
        float* x = plane + size_t(h - 1) * stride;
        uint32_t j = 0;
        for (; j < vecCols; j += 4) {
            __m128 xv = _mm_loadu_ps(x + j);
            __m128 top = _mm_add_ps(_mm_mul_ps(vu, xv), p[j / 4]);
            __m128 bottom = _mm_add_ps(q[j / 4], vu);
            _mm_storeu_ps(x + j, _mm_mul_ps(top, simd::rcp4(bottom)));
        }
        for (; j < cols; ++j) {
            double xv = x[j];
            x[j] = float((du * xv + ps[j - vecCols]) / (qs[j - vecCols] + du));
        }
    }
}

// --- Edge-weight row kernels --------------------------------------------------

// glibc's two-wide double tanh (libmvec), for the weights' tanh in double
// precision.
extern "C" __m128d _ZGVbN2v_tanh(__m128d x);

// Gradient magnitude of the interior samples 1 .. n-2 of a row from the
// clamped rows above, at and below it; returns the double sum of g^2.
double gradientRow(const float* above, const float* mid, const float* below, float* g,
                   uint32_t n) {
    const __m128 half = _mm_set1_ps(0.5f);
    __m128d sum0 = _mm_setzero_pd(), sum1 = _mm_setzero_pd();
    uint32_t x = 1;
    for (; x + 4 < n; x += 4) {
        __m128 gx = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(mid + x - 1), _mm_loadu_ps(mid + x + 1)), half);
        __m128 gy = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(above + x), _mm_loadu_ps(below + x)), half);
        __m128 v = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(gx, gx), _mm_mul_ps(gy, gy)));
        _mm_storeu_ps(g + x, v);
        __m128d lo = _mm_cvtps_pd(v), hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
        sum0 = _mm_add_pd(sum0, _mm_mul_pd(lo, lo));
        sum1 = _mm_add_pd(sum1, _mm_mul_pd(hi, hi));
    }
    double lanes[4];
    _mm_storeu_pd(lanes, sum0);
    _mm_storeu_pd(lanes + 2, sum1);
    double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; x + 1 < n; ++x) {
        float gx = (mid[x - 1] - mid[x + 1]) * 0.5f;
        float gy = (above[x] - below[x]) * 0.5f;
        g[x] = sqrtf(gx * gx + gy * gy);
        sum += double(g[x]) * double(g[x]);
    }
    return sum;
}

// W = 1 / (1 + expf(-25 (tanh(g q) + 0.5))) in place of g, with the row's
// extremes folded into minW and maxW. Four-wide with the vector tanh and exp
// (about four times faster than one sample at a time at 12 MP).
void weightRow(float* row, uint32_t n, float q, float& minW, float& maxW) {
    const __m128 vq = _mm_set1_ps(q), one = _mm_set1_ps(1.0f);
    const __m128 slope = _mm_set1_ps(-25.0f), offset = _mm_set1_ps(0.5f);
    __m128 lo = _mm_set1_ps(minW), hi = _mm_set1_ps(maxW);
    uint32_t x = 0;
    for (; x + 4 <= n; x += 4) {
        __m128 gq = _mm_mul_ps(_mm_loadu_ps(row + x), vq);
        __m128d t0 = _ZGVbN2v_tanh(_mm_cvtps_pd(gq));
        __m128d t1 = _ZGVbN2v_tanh(_mm_cvtps_pd(_mm_movehl_ps(gq, gq)));
        __m128 t = _mm_movelh_ps(_mm_cvtpd_ps(t0), _mm_cvtpd_ps(t1));
        __m128 e = simd::exp4(_mm_mul_ps(slope, _mm_add_ps(t, offset)));
        __m128 v = _mm_div_ps(one, _mm_add_ps(one, e));
        _mm_storeu_ps(row + x, v);
        lo = _mm_min_ps(lo, v);
        hi = _mm_max_ps(hi, v);
    }
    float l[4], h[4];
    _mm_storeu_ps(l, lo);
    _mm_storeu_ps(h, hi);
    for (int k = 0; k < 4; ++k) {
        minW = l[k] < minW ? l[k] : minW;
        maxW = h[k] > maxW ? h[k] : maxW;
    }
    for (; x < n; ++x) {
        float t = float(tanh(double(row[x] * q)));
        float v = 1.0f / (1.0f + expf(-25.0f * (t + 0.5f)));
        row[x] = v;
        minW = v < minW ? v : minW;
        maxW = v > maxW ? v : maxW;
    }
}

// --- Coefficients ------------------------------------------------------------

// The pre-smoothing's half-life of 0.75 pixel along a line of n samples,
// by the detail stage's rule with 2n as the size and 3 / (2n) as the scale.
float prefilterCoefficient(uint32_t n) {
    float halfLife = (float(2u * n) * 0.25f) * (3.0f / (float(n) * 2.0f));
    float e = float(exp(log(2.0) / double(halfLife)));
    return 1.0f / e;
}

float multiScaleCoefficient(float sizeTerm, double scale) {
    float q = float(0.693147181 / (double(sizeTerm) * scale));
    return 1.0f / expf(q);
}

}  // namespace

// --- Edge weights ------------------------------------------------------------

void computeEdgeWeights(const PlaneDesc& analysis, PlaneDesc& weights, PlaneDesc& rowBuffer,
                        const ParamTable& params, float sharpness) {
    const uint32_t w = analysis.width, h = analysis.height;
    const size_t stride = weights.stride;
    // Without an interior pixel there is no gradient: the weights are those
    // of a plane of equal gradients, which the normalisation makes 0, so only
    // direct neighbours exchange.
    if (w < 3 || h < 3) {
        for (uint32_t y = 0; y < h; ++y) memset(weights.data + y * stride, 0, w * sizeof(float));
        return;
    }

    // Clamped log-luminance, three rolling rows; NaN falls to the clamp.
    const float clampValue = logf(1.0f / float(params.dynamicRange.value));
    float* rows = rowBuffer.data;
    auto clampRow = [&](uint32_t y) {
        const float* src = analysis.data + size_t(y) * analysis.stride;
        float* dst = rows + (y % 3) * stride;
        for (uint32_t x = 0; x < w; ++x) dst[x] = src[x] > clampValue ? src[x] : clampValue;
    };
    clampRow(0);
    clampRow(1);

    // Gradient magnitude of the interior, its mean square, the border columns.
    double meanSquare = 0.0;
    for (uint32_t y = 1; y + 1 < h; ++y) {
        clampRow(y + 1);
        const float* above = rows + ((y - 1) % 3) * stride;
        const float* mid = rows + (y % 3) * stride;
        const float* below = rows + ((y + 1) % 3) * stride;
        float* g = weights.data + y * stride;
        double rowSum = gradientRow(above, mid, below, g, w);
        g[0] = g[1];
        g[w - 1] = g[w - 2];
        meanSquare += rowSum / double(w - 2);
    }
    meanSquare /= double(h - 2);
    memcpy(weights.data, weights.data + stride, w * sizeof(float));
    memcpy(weights.data + (h - 1) * stride, weights.data + (h - 2) * stride, w * sizeof(float));

    // Logistic weight of tanh(g * q). A plane without gradient (rms = 0)
    // takes q = 0, the limit of a plane of equal gradients: uniform raw
    // weights that the normalisation turns into 0.
    const float rms = sqrtf(float(meanSquare));
    const float q = rms > 0.0f ? float(-1.0 / (double(sharpness) * double(rms))) : 0.0f;
    float minW = 1.0f, maxW = 0.0f;
    for (uint32_t y = 0; y < h; ++y) weightRow(weights.data + y * stride, w, q, minW, maxW);

    // Normalised by the maximum, not by the range.
    const float scale = 1.0f / maxW;
    for (uint32_t y = 0; y < h; ++y) {
        float* row = weights.data + y * stride;
        for (uint32_t x = 0; x < w; ++x) row[x] = (row[x] - minW) * scale;
    }
}

// --- Passes ------------------------------------------------------------------

void edgeAwareSmoothRows(PlaneDesc& plane, const PlaneDesc& weights, PlaneDesc& rowBuffer,
                         float a) {
    if (!(a > kSmallestCoefficient)) return;
    const uint32_t w = plane.width, rows = weights.height;
    const float u = 1.0f / a;
    auto rowOf = [](const PlaneDesc& p, uint32_t y) { return p.data + size_t(y) * p.stride; };

    // Four rows at a time, one in each lane: the recursion is serial along a
    // row, so this keeps four chains in flight (about 3.5 times faster than
    // one row at a time at 12 MP). Samples, weights and the two accumulators
    // take 16 w floats of the row buffer, from its first 16-byte boundary.
    uint32_t y = 0;
    if (rows >= 4) {
        __m128* x4 = reinterpret_cast<__m128*>(rowBuffer.data + simd::headCount(rowBuffer.data, 4));
        __m128* w4 = x4 + w;
        __m128 *num4 = w4 + w, *den4 = num4 + w;
        const __m128 va = _mm_set1_ps(a), vu = _mm_set1_ps(u), one = _mm_set1_ps(1.0f);
        for (; y + 4 <= rows; y += 4) {
            float* const samples[4] = {rowOf(plane, y), rowOf(plane, y + 1), rowOf(plane, y + 2),
                                       rowOf(plane, y + 3)};
            float* const weightRows[4] = {rowOf(weights, y), rowOf(weights, y + 1),
                                          rowOf(weights, y + 2), rowOf(weights, y + 3)};
            interleaveRows(samples, w, x4);
            interleaveRows(weightRows, w, w4);
            filterLine(x4, w4, w, num4, den4, va, vu, one);
            deinterleaveRows(x4, w, samples);
        }
    }
    float* num = rowBuffer.data;
    float* den = rowBuffer.data + w;
    for (; y < rows; ++y) filterLine(rowOf(plane, y), rowOf(weights, y), w, num, den, a, u, 1.0f);
}

void edgeAwareSmoothColumns(float* plane, const float* weights, uint32_t width, uint32_t height,
                            uint32_t strideBytes, float* buffer, float a) {
    if (height < 2 || !(a > kSmallestCoefficient)) return;
    const size_t stride = strideBytes / sizeof(float);
    const float u = 1.0f / a;
    for (uint32_t x = 0; x < width; x += kStripColumns) {
        uint32_t cols = width - x < kStripColumns ? width - x : kStripColumns;
        filterStrip(plane + x, weights + x, cols, height, stride, buffer, a, u);
    }
}

void edgeAwarePrefilter(EngineContext& ctx) {
    PlaneDesc& plane = ctx.analysisPlane;
    PlaneDesc& weights = ctx.scratchPlane;
    if (plane.width == 0 || plane.height == 0) return;
    computeEdgeWeights(plane, weights, ctx.rowBuffer, ctx.paramTable, kPrefilterSharpness);
    const float rowA = prefilterCoefficient(plane.width);
    const float columnA = prefilterCoefficient(plane.height);
    edgeAwareSmoothRows(plane, weights, ctx.rowBuffer, rowA);
    edgeAwareSmoothColumns(plane.data, weights.data, plane.width, plane.height,
                           plane.stride * uint32_t(sizeof(float)), ctx.rowBuffer.data, columnA);
}

void edgeAwareScales(float startScale, double scales[kEdgeAwareScaleCount]) {
    // The ratio brings the start scale down to 0.002 in seven steps.
    const float ratio = expf((logf(startScale) - (-6.214608f)) / 7.0f);
    const double floorScale = 0.002875f;
    for (int i = 0; i < kEdgeAwareScaleCount; ++i) {
        double scale = double(startScale) / double(powf(ratio, float(i)));
        scales[i] = scale > floorScale ? scale : floorScale;
    }
}

void smoothEdgeAwareMultiScale(PlaneDesc& plane, const PlaneDesc& weights, PlaneDesc& rowBuffer,
                               float startScale) {
    if (plane.width == 0 || plane.height == 0) return;
    double scales[kEdgeAwareScaleCount];
    edgeAwareScales(startScale, scales);
    const float sizeTerm = float(plane.width + plane.height) * 0.25f;
    // Rows at the even scales, columns at the odd ones.
    for (int i = 0; i < kEdgeAwareScaleCount; i += 2) {
        const float rowA = multiScaleCoefficient(sizeTerm, scales[i]);
        const float columnA = multiScaleCoefficient(sizeTerm, scales[i + 1]);
        edgeAwareSmoothRows(plane, weights, rowBuffer, rowA);
        edgeAwareSmoothColumns(plane.data, weights.data, plane.width, plane.height,
                               plane.stride * uint32_t(sizeof(float)), rowBuffer.data, columnA);
    }
}

// --- Detail plane ------------------------------------------------------------

namespace {

inline float* rowOf(const PlaneDesc& p, uint32_t y) { return p.data + size_t(y) * p.stride; }

// B = c1 * Ls + c0 + c2 * L in place of Ls.
void baseRow(const float* l, float* ls, uint32_t n, const DetailWeights& w, float c0) {
    const __m128 v1 = _mm_set1_ps(w.c1), v2 = _mm_set1_ps(w.c2), v0 = _mm_set1_ps(c0);
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 b = _mm_add_ps(_mm_add_ps(_mm_mul_ps(v1, _mm_loadu_ps(ls + i)), v0),
                              _mm_mul_ps(v2, _mm_loadu_ps(l + i)));
        _mm_storeu_ps(ls + i, b);
    }
    for (; i < n; ++i) ls[i] = w.c1 * ls[i] + c0 + w.c2 * l[i];
}

// D = L - B in place of B, and D^2.
void detailRow(const float* l, float* b, float* sq, uint32_t n) {
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 d = _mm_sub_ps(_mm_loadu_ps(l + i), _mm_loadu_ps(b + i));
        _mm_storeu_ps(b + i, d);
        _mm_storeu_ps(sq + i, _mm_mul_ps(d, d));
    }
    for (; i < n; ++i) {
        b[i] = l[i] - b[i];
        sq[i] = b[i] * b[i];
    }
}

}  // namespace

float computeDetailPlaneEdgeAware(const PlaneDesc& analysis, PlaneDesc& gainPlane,
                                  PlaneDesc& deviationPlane, const PlaneDesc& weightPlane,
                                  PlaneDesc& rowBuffer, const ParamTable& params) {
    const uint32_t w = analysis.width, h = analysis.height;
    const DetailWeights wt = detailWeights(params);
    // Every plane at the analysed size. The deviation plane's descriptor may
    // be larger (in preview mode it is the black-level plane's, laid out for
    // the largest thumbnail); its samples are scratch, so they take the
    // weights' stride, which the edge-aware passes need.
    PlaneDesc gain = {w, h, 1, gainPlane.stride, gainPlane.data};
    PlaneDesc deviation = {w, h, 1, weightPlane.stride, deviationPlane.data};
    const PlaneDesc weights = {w, h, 1, weightPlane.stride, weightPlane.data};

    // Global mean and the two coefficients.
    const double mean = planeMean(analysis);
    const float am = smoothingCoefficient(w, h, params.meanScale.value);
    const float av = smoothingCoefficient(w, h, params.varianceScale.value);

    // Smoothed log-luminance, then the base, then the base smoothed along edges.
    for (uint32_t y = 0; y < h; ++y) memcpy(rowOf(gain, y), rowOf(analysis, y), w * sizeof(float));
    smoothPlaneRecursive(gain, am, ColumnOrder::TopDownThenBottomUp);
    const float c0 = globalTerm(mean, wt);
    for (uint32_t y = 0; y < h; ++y) baseRow(rowOf(analysis, y), rowOf(gain, y), w, wt, c0);
    smoothEdgeAwareMultiScale(gain, weights, rowBuffer, kMultiScaleStart);

    // Detail against the smoothed base, its square and the square's mean.
    for (uint32_t y = 0; y < h; ++y)
        detailRow(rowOf(analysis, y), rowOf(gain, y), rowOf(deviation, y), w);
    const float vsg = globalTerm(planeMean(deviation), wt);

    // Local deviation, then smoothed along edges.
    smoothPlaneRecursive(deviation, av, ColumnOrder::BottomUpThenTopDown);
    for (uint32_t y = 0; y < h; ++y) deviationRow(rowOf(deviation, y), rowOf(gain, y), w, wt, vsg);
    smoothEdgeAwareMultiScale(deviation, weights, rowBuffer, kMultiScaleStart);

    // Compressed detail and its level, row by row.
    uint32_t* bins = reinterpret_cast<uint32_t*>(rowBuffer.data);
    clearDetailHistogram(bins);
    for (uint32_t y = 0; y < h; ++y) {
        float* g = rowOf(gain, y);
        detailRowKernel(rowOf(analysis, y), g, rowOf(deviation, y), g, w);
        countDetailRow(g, w, bins);
    }
    return detailLevelFromHistogram(bins, w, h);
}
