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
// scale gives planes whose width plus height is below 22) a pass leaves
// its lines as they are: that is the filter's limit, neighbours would add
// less than 2^-64 of their value, and 1/a would overflow or, for a = 0,
// turn every sample into NaN.
const float kSmallestCoefficient = 0x1p-64f;

// --- Row kernel ----------------------------------------------------------------------

// One line of n samples in place; num and den hold n entries each. T is a
// float, or four or eight lines side by side in vector lanes (the same
// operations in the same order, with exact division, so the same results).
template <class T>
void filterLine(T* x, const T* w, uint32_t n, T* num, T* den, T a, T u, T one) {
    if (n < 2) return;
    num[n - 1] = x[n - 1];
    den[n - 1] = one;
    for (uint32_t i = n - 2; i >= 1; --i) {
        T aw = a * w[i];
        num[i] = x[i] + aw * num[i + 1];
        den[i] = one + aw * den[i + 1];
    }
    T x0 = x[0];
    x[0] = (u * x0 + num[1]) / (den[1] + u);
    T p = x0, q = one;
    for (uint32_t i = 1; i + 1 < n; ++i) {
        T xi = x[i];
        x[i] = (u * xi + p + num[i + 1]) / (u + q + den[i + 1]);
        T aw = a * w[i];
        p = p * aw + xi;
        q = q * aw + one;
    }
    x[n - 1] = (u * x[n - 1] + p) / (q + u);
}

// Four lines side by side with no alignment demand, so that the lanes can
// lie anywhere in the row buffer; and eight, as two independent chains.
// (Structs, because a template argument would drop the vector's attributes.)
typedef float Vec4 __attribute__((vector_size(16), aligned(4), may_alias));
struct __attribute__((may_alias)) Lanes4 {
    Vec4 v;
};
struct __attribute__((may_alias)) Lanes8 {
    Vec4 lo, hi;
};
inline Lanes4 operator+(Lanes4 x, Lanes4 y) { return {x.v + y.v}; }
inline Lanes4 operator*(Lanes4 x, Lanes4 y) { return {x.v * y.v}; }
inline Lanes4 operator/(Lanes4 x, Lanes4 y) { return {x.v / y.v}; }
inline Lanes8 operator+(Lanes8 x, Lanes8 y) { return {x.lo + y.lo, x.hi + y.hi}; }
inline Lanes8 operator*(Lanes8 x, Lanes8 y) { return {x.lo * y.lo, x.hi * y.hi}; }
inline Lanes8 operator/(Lanes8 x, Lanes8 y) { return {x.lo / y.lo, x.hi / y.hi}; }
inline void broadcast(float v, Lanes4& out) { out.v = Vec4{v, v, v, v}; }
inline void broadcast(float v, Lanes8& out) { out.lo = out.hi = Vec4{v, v, v, v}; }

// Sample i of row k of a group to float k of entry i (entries of `lanes`
// floats), four rows at a time through 4 x 4 transposes; and back.
void interleaveRows(float* const* rows, uint32_t lanes, uint32_t n, float* out) {
    for (uint32_t k = 0; k < lanes; k += 4) {
        float* const* r = rows + k;
        float* o = out + k;
        uint32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            __m128 c0 = _mm_loadu_ps(r[0] + i), c1 = _mm_loadu_ps(r[1] + i);
            __m128 c2 = _mm_loadu_ps(r[2] + i), c3 = _mm_loadu_ps(r[3] + i);
            _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
            _mm_storeu_ps(o + i * lanes, c0);
            _mm_storeu_ps(o + (i + 1) * lanes, c1);
            _mm_storeu_ps(o + (i + 2) * lanes, c2);
            _mm_storeu_ps(o + (i + 3) * lanes, c3);
        }
        for (; i < n; ++i)
            for (uint32_t j = 0; j < 4; ++j) o[i * lanes + j] = r[j][i];
    }
}

void deinterleaveRows(const float* in, uint32_t lanes, uint32_t n, float* const* rows) {
    for (uint32_t k = 0; k < lanes; k += 4) {
        float* const* r = rows + k;
        const float* s = in + k;
        uint32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            __m128 c0 = _mm_loadu_ps(s + i * lanes), c1 = _mm_loadu_ps(s + (i + 1) * lanes);
            __m128 c2 = _mm_loadu_ps(s + (i + 2) * lanes), c3 = _mm_loadu_ps(s + (i + 3) * lanes);
            _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
            _mm_storeu_ps(r[0] + i, c0);
            _mm_storeu_ps(r[1] + i, c1);
            _mm_storeu_ps(r[2] + i, c2);
            _mm_storeu_ps(r[3] + i, c3);
        }
        for (; i < n; ++i)
            for (uint32_t j = 0; j < 4; ++j) r[j][i] = s[i * lanes + j];
    }
}

// One group of rows (4 or 8, one a lane) of n samples through filterLine:
// samples, weights and the two accumulators take 4 n lanes of `buffer`.
template <class T>
void filterRowGroup(float* const* rows, float* const* weightRows, uint32_t n, float* buffer,
                    float a, float u) {
    const uint32_t lanes = sizeof(T) / sizeof(float);
    T* x = reinterpret_cast<T*>(buffer);
    T *w = x + n, *num = w + n, *den = num + n;
    interleaveRows(rows, lanes, n, buffer);
    interleaveRows(weightRows, lanes, n, reinterpret_cast<float*>(w));
    T va, vu, one;
    broadcast(a, va);
    broadcast(u, vu);
    broadcast(1.0f, one);
    filterLine(x, w, n, num, den, va, vu, one);
    deinterleaveRows(buffer, lanes, n, rows);
}

// --- Column kernel -------------------------------------------------------------------

// Four columns in the lanes of an __m128, with the reciprocal estimate for
// the quotients; or one column in a double, with exact division. Samples
// and accumulators are stored as floats either way.
inline __m128 load(const float* p, __m128) { return _mm_loadu_ps(p); }
inline double load(const float* p, double) { return double(*p); }
inline void store(float* p, __m128 v) { _mm_storeu_ps(p, v); }
inline void store(float* p, double v) { *p = float(v); }
inline __m128 ratio(__m128 top, __m128 bottom) { return top * simd::rcp4(bottom); }
inline double ratio(double top, double bottom) { return top / bottom; }

// Backward step of one group: N = x + a W N(next), M = 1 + a W M(next).
template <class T>
void accumulate(const float* x, const float* w, float* n, float* d, const float* nNext,
                const float* dNext, T a, T one) {
    T aw = a * load(w, a);
    store(n, load(x, a) + aw * load(nNext, a));
    store(d, one + aw * load(dNext, a));
}

// Forward output of one group from its left-hand sums P, Q and the right-hand
// accumulators of the next row, then P and Q carried past the input value.
template <class T>
void emit(float* x, const float* w, const float* n, const float* d, T& p, T& q,
          T a, T u, T one) {
    T xv = load(x, a);
    store(x, ratio(u * xv + p + load(n, a), u + q + load(d, a)));
    T aw = a * load(w, a);
    p = p * aw + xv;
    q = q * aw + one;
}

// A strip of `cols` (1..16) columns. Accumulator slot s holds row h-1-s, so
// the backward pass writes the buffer front to back. Each row of the strip is
// one contiguous run: its groups of four columns, then the rest one by one.
// Measured: 0.9 ns a sample while the plane is in cache, 3 to 4 ns at 12 MP,
// where each row of a strip lies on a page of its own (software prefetch
// made no measurable difference).
void filterStrip(float* plane, const float* weights, uint32_t cols, uint32_t h, size_t stride,
                 float* buffer, float a, float u) {
    float* num = buffer;
    float* den = buffer + size_t(kStripColumns) * h;
    const uint32_t vecCols = cols & ~3u;
    const __m128 va = _mm_set1_ps(a), vu = _mm_set1_ps(u), vone = _mm_set1_ps(1.0f);
    const double da = a, du = u;
    auto rowAt = [&](float* base, uint32_t r) { return base + size_t(r) * stride; };
    auto slot = [&](uint32_t r) { return size_t(kStripColumns) * (h - 1 - r); };

    // Backward accumulation, rows h-1 down to 1; the last row starts it.
    memcpy(num, rowAt(plane, h - 1), cols * sizeof(float));
    for (uint32_t j = 0; j < cols; ++j) den[j] = 1.0f;
    for (uint32_t r = h - 2; r >= 1; --r) {
        const float* x = rowAt(plane, r);
        const float* w = weights + size_t(r) * stride;
        float *n = num + slot(r), *d = den + slot(r);
        uint32_t j = 0;
        for (; j < vecCols; j += 4)
            accumulate(x + j, w + j, n + j, d + j, n + j - kStripColumns, d + j - kStripColumns,
                       va, vone);
        for (; j < cols; ++j)
            accumulate(x + j, w + j, n + j, d + j, n + j - kStripColumns, d + j - kStripColumns,
                       da, 1.0);
    }

    // Forward output. Row 0 has no left-hand side (P = Q = 0 gives its
    // formula exactly) and the last row no right-hand side (zero
    // accumulators); P and Q carry the input values, not the outputs.
    const float zeros[kStripColumns] = {};
    __m128 p[4], q[4];
    double ps[3], qs[3];
    for (uint32_t g = 0; g < 4; ++g) p[g] = q[g] = _mm_setzero_ps();
    for (uint32_t k = 0; k < 3; ++k) ps[k] = qs[k] = 0.0;
    for (uint32_t r = 0; r < h; ++r) {
        float* x = rowAt(plane, r);
        const float* w = weights + size_t(r) * stride;
        const bool last = r + 1 == h;
        const float* n = last ? zeros : num + slot(r + 1);
        const float* d = last ? zeros : den + slot(r + 1);
        uint32_t j = 0;
        for (; j < vecCols; j += 4)
            emit(x + j, w + j, n + j, d + j, p[j / 4], q[j / 4], va, vu, vone);
        for (; j < cols; ++j)
            emit(x + j, w + j, n + j, d + j, ps[j - vecCols], qs[j - vecCols], da, du, 1.0);
    }
}

// --- Edge-weight row kernels ---------------------------------------------------------

// tanh in double precision of single-precision arguments, back in single;
// four-wide through glibc's two-wide double tanh (libmvec).
inline float tanhInDouble(float x) { return float(tanh(double(x))); }
inline __m128 tanhInDouble(__m128 x) {
    __m128d lo = _ZGVbN2v_tanh(_mm_cvtps_pd(x));
    __m128d hi = _ZGVbN2v_tanh(_mm_cvtps_pd(_mm_movehl_ps(x, x)));
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}
inline float squareRoot(float x) { return sqrtf(x); }
inline __m128 squareRoot(__m128 x) { return _mm_sqrt_ps(x); }

// The formulas once, for a float or four: the gradient magnitude from the
// clamped neighbours, and the logistic weight of tanh(g q).
template <class T>
T gradient(T left, T right, T up, T down) {
    T gx = (left - right) * 0.5f, gy = (up - down) * 0.5f;
    return squareRoot(gx * gx + gy * gy);
}

template <class T>
T edgeWeight(T g, float q) {
    T t = tanhInDouble(g * q);
    return 1.0f / (1.0f + simd::expv(-25.0f * (t + 0.5f)));
}

// Gradient magnitude of the interior samples 1 .. n-2 of a row from the
// clamped rows above, at and below it; returns the double sum of g^2.
double gradientRow(const float* above, const float* mid, const float* below, float* g,
                   uint32_t n) {
    __m128d sum0 = _mm_setzero_pd(), sum1 = _mm_setzero_pd();
    uint32_t x = 1;
    for (; x + 4 < n; x += 4) {
        __m128 v = gradient(_mm_loadu_ps(mid + x - 1), _mm_loadu_ps(mid + x + 1),
                            _mm_loadu_ps(above + x), _mm_loadu_ps(below + x));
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
        g[x] = gradient(mid[x - 1], mid[x + 1], above[x], below[x]);
        sum += double(g[x]) * double(g[x]);
    }
    return sum;
}

// The weights in place of the gradients, with the row's extremes folded into
// minW and maxW. The four-wide tanh, exp and gradients took computeEdgeWeights
// from 190 ms to 98 ms at 12 MP.
void weightRow(float* row, uint32_t n, float q, float& minW, float& maxW) {
    __m128 lo = _mm_set1_ps(minW), hi = _mm_set1_ps(maxW);
    uint32_t x = 0;
    for (; x + 4 <= n; x += 4) {
        __m128 v = edgeWeight(_mm_loadu_ps(row + x), q);
        _mm_storeu_ps(row + x, v);
        lo = _mm_min_ps(lo, v);
        hi = _mm_max_ps(hi, v);
    }
    float l[4], h[4];
    _mm_storeu_ps(l, lo);
    _mm_storeu_ps(h, hi);
    for (int k = 0; k < 4; ++k) {
        minW = simd::vmin(l[k], minW);
        maxW = simd::vmax(h[k], maxW);
    }
    for (; x < n; ++x) {
        float v = edgeWeight(row[x], q);
        row[x] = v;
        minW = simd::vmin(v, minW);
        maxW = simd::vmax(v, maxW);
    }
}

// --- Coefficients --------------------------------------------------------------------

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

// --- Edge weights --------------------------------------------------------------------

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

// --- Passes --------------------------------------------------------------------------

void edgeAwareSmoothRows(PlaneDesc& plane, const PlaneDesc& weights, PlaneDesc& rowBuffer,
                         float a) {
    if (!(a > kSmallestCoefficient)) return;
    const uint32_t w = plane.width, rows = weights.height;
    const float u = 1.0f / a;
    auto rowOf = [](const PlaneDesc& p, uint32_t y) { return p.data + size_t(y) * p.stride; };

    // Eight rows at a time, then four, one in each lane: the recursion is
    // serial along a row, so this keeps eight chains in flight (a pass at
    // 12 MP: 86 ms one row at a time, 27 ms four at a time, 23 ms eight at a
    // time). A group of eight takes 32 w floats of the row buffer.
    float* rowPointers[8];
    float* weightPointers[8];
    auto group = [&](uint32_t y, uint32_t count) {
        for (uint32_t k = 0; k < count; ++k) {
            rowPointers[k] = rowOf(plane, y + k);
            weightPointers[k] = rowOf(weights, y + k);
        }
    };
    uint32_t y = 0;
    for (; y + 8 <= rows; y += 8) {
        group(y, 8);
        filterRowGroup<Lanes8>(rowPointers, weightPointers, w, rowBuffer.data, a, u);
    }
    for (; y + 4 <= rows; y += 4) {
        group(y, 4);
        filterRowGroup<Lanes4>(rowPointers, weightPointers, w, rowBuffer.data, a, u);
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

// --- Detail plane --------------------------------------------------------------------

namespace {

// B in place of Ls.
void baseRow(const float* l, float* ls, uint32_t n, DetailWeights w, float c0) {
    simd::mapRow(ls, n, [&](auto Ls, auto L) { return baseOf(Ls, L, w, c0); }, ls, l);
}

// D = L - B in place of B, and D^2.
void detailRow(const float* l, float* b, float* sq, uint32_t n) {
    simd::mapRow(b, n, [](auto L, auto B) { return L - B; }, l, b);
    simd::mapRow(sq, n, [](auto D) { return D * D; }, b);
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
    HistogramWord* bins = detailHistogram(rowBuffer.data);
    clearDetailHistogram(bins);
    for (uint32_t y = 0; y < h; ++y) {
        float* g = rowOf(gain, y);
        detailRowKernel(rowOf(analysis, y), g, rowOf(deviation, y), g, w);
        countDetailRow(g, w, bins);
    }
    return detailLevelFromHistogram(bins, w, h);
}
