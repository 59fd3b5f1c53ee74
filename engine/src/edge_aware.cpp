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

// One line of n contiguous samples in place; num and den hold n words each.
void filterLine(float* x, const float* w, uint32_t n, float* num, float* den, float a,
                float u) {
    if (n < 2) return;
    num[n - 1] = x[n - 1];
    den[n - 1] = 1.0f;
    for (uint32_t i = n - 2; i >= 1; --i) {
        float aw = a * w[i];
        num[i] = x[i] + aw * num[i + 1];
        den[i] = 1.0f + aw * den[i + 1];
    }
    float x0 = x[0];
    x[0] = (u * x0 + num[1]) / (den[1] + u);
    float p = x0, q = 1.0f;
    for (uint32_t i = 1; i + 1 < n; ++i) {
        float xi = x[i];
        x[i] = (u * xi + p + num[i + 1]) / (u + q + den[i + 1]);
        float aw = a * w[i];
        p = p * aw + xi;
        q = q * aw + 1.0f;
    }
    x[n - 1] = (u * x[n - 1] + p) / (q + u);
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
        double rowSum = 0.0;
        for (uint32_t x = 1; x + 1 < w; ++x) {
            float gx = (mid[x - 1] - mid[x + 1]) * 0.5f;
            float gy = (above[x] - below[x]) * 0.5f;
            g[x] = sqrtf(gx * gx + gy * gy);
            rowSum += double(g[x]) * double(g[x]);
        }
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
    for (uint32_t y = 0; y < h; ++y) {
        float* row = weights.data + y * stride;
        for (uint32_t x = 0; x < w; ++x) {
            float t = float(tanh(double(row[x] * q)));
            float v = 1.0f / (1.0f + expf(-25.0f * (t + 0.5f)));
            row[x] = v;
            minW = v < minW ? v : minW;
            maxW = v > maxW ? v : maxW;
        }
    }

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
    const uint32_t w = plane.width;
    const float u = 1.0f / a;
    float* num = rowBuffer.data;
    float* den = rowBuffer.data + w;
    for (uint32_t y = 0; y < weights.height; ++y)
        filterLine(plane.data + size_t(y) * plane.stride, weights.data + size_t(y) * weights.stride,
                   w, num, den, a, u);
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

float computeDetailPlaneEdgeAware(const PlaneDesc& analysis, PlaneDesc& gain,
                                  PlaneDesc& deviation, const PlaneDesc& weights,
                                  PlaneDesc& rowBuffer, const ParamTable& params) {
    const uint32_t w = analysis.width, h = analysis.height;
    const DetailWeights wt = detailWeights(params);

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
