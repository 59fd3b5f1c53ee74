// The minimum pyramid pass and the two-phase (maximum, then minimum) pass.
#include "pyramid.h"

#include <math.h>

#include "params.h"
#include "resample.h"
#include "simd.h"

namespace {

struct MinOp {
    template <class T>
    T operator()(T a, T b) const { return simd::vmin(a, b); }
};
struct MaxOp {
    template <class T>
    T operator()(T a, T b) const { return simd::vmax(a, b); }
};

// Runs f with the operation of the mode.
template <class F>
void withOp(int32_t mode, F f) {
    if (mode == kMorphMax)
        f(MaxOp());
    else
        f(MinOp());
}

template <class Op>
void morphRow3With(float* x, uint32_t n, Op op) {
    if (n < 2) return;
    // Forward: x[i] = op(x[i], x[i+1]); each block loads before it stores and
    // reads one sample ahead, which is still the input.
    simd::mapRow(x, n - 1, op, x, x + 1);
    // Backward from the right on the forward results: x[i] = op(x[i], x[i-1]).
    uint32_t i = n - 1;
    for (; i >= 4; i -= 4) {
        float* p = x + i - 3;
        _mm_storeu_ps(p, op(_mm_loadu_ps(p), _mm_loadu_ps(p - 1)));
    }
    for (; i >= 1; --i) x[i] = op(x[i], x[i - 1]);
}

template <class Op>
void morphRows3With(float* cur, const float* next, float* out, float* saved, uint32_t n, Op op) {
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 c = _mm_loadu_ps(cur + i);
        __m128 r = op(op(_mm_loadu_ps(saved + i), c), _mm_loadu_ps(next + i));
        _mm_storeu_ps(saved + i, c);
        _mm_storeu_ps(out + i, r);
    }
    for (; i < n; ++i) {
        float c = cur[i];
        out[i] = op(op(saved[i], c), next[i]);
        saved[i] = c;
    }
}

template <class Op>
void morphRows2With(float* cur, const float* other, float* out, float* saved, uint32_t n, Op op) {
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 c = _mm_loadu_ps(cur + i);
        __m128 r = op(c, _mm_loadu_ps(other + i));
        if (saved) _mm_storeu_ps(saved + i, c);
        _mm_storeu_ps(out + i, r);
    }
    for (; i < n; ++i) {
        float c = cur[i];
        out[i] = op(c, other[i]);
        if (saved) saved[i] = c;
    }
}

// The bottom rule: sample 0 becomes the extreme of all samples.
void extremeIntoFirst(PlaneDesc& level, int32_t mode) {
    float e = mode == kMorphMax ? -2147483648.0f : 2147483648.0f;
    for (uint32_t y = 0; y < level.height; ++y) {
        const float* r = rowOf(level, y);
        for (uint32_t x = 0; x < level.width; ++x)
            e = mode == kMorphMax ? (r[x] > e ? r[x] : e) : (r[x] < e ? r[x] : e);
    }
    level.data[0] = e;
}

// The pyramid below a whole level: its first reduced level at the scratch
// start, the deeper ones each after its parent.
void runPyramid(PlaneDesc& level, float* scratch, float* rows, int32_t mode, float k,
                int32_t nonlinearMerge) {
    recursePyramidLevel(level, scratch, rows, mode, 1.0f - k, 0, nonlinearMerge, k);
}

void addToPlane(PlaneDesc& level, float c) {
    for (uint32_t y = 0; y < level.height; ++y) {
        float* r = rowOf(level, y);
        simd::mapRow(r, level.width, [c](auto v) { return v + c; }, r);
    }
}

}  // namespace

// ---- row primitives ------------------------------------------------------------

void morphRow3(float* row, uint32_t n, int32_t mode) {
    withOp(mode, [&](auto op) { morphRow3With(row, n, op); });
}

void morphRows3(float* cur, const float* next, float* out, float* saved, uint32_t n,
                int32_t mode) {
    withOp(mode, [&](auto op) { morphRows3With(cur, next, out, saved, n, op); });
}

void morphRows2(float* cur, const float* other, float* out, float* saved, uint32_t n,
                int32_t mode) {
    withOp(mode, [&](auto op) { morphRows2With(cur, other, out, saved, n, op); });
}

// ---- levels --------------------------------------------------------------------

PlaneDesc makeHalfPlaneDesc(const PlaneDesc& parent, float* scratchStart,
                            uint32_t placeAfterParent) {
    PlaneDesc half;
    half.width = (parent.width + 1) / 2;
    half.height = (parent.height + 1) / 2;
    half.channels = 1;
    half.stride = 16u * ((half.width + 15u) / 16u);
    half.data = placeAfterParent ? parent.data + size_t(parent.stride) * parent.height
                                 : scratchStart;
    return half;
}

// One sweep from the top: row r + 1 is filtered along the row before row r
// is filtered vertically against the saved copy of row r - 1; each finished
// row is reduced along the row into the column stage.
void morphReducePlane(PlaneDesc& fine, PlaneDesc& coarse, float* rowBufferStart, int32_t mode) {
    const uint32_t w = fine.width, h = fine.height;
    float* saved = rowBufferStart;
    float* work = rowBufferStart + fine.stride;
    const uint32_t cs = coarse.stride;
    if (h == 2) {
        morphReduceShort(fine, coarse, saved, work, work + cs, mode, kEdgeScale);
        return;
    }
    ColumnReducer columns(work, work + cs, work + 2 * cs, coarse.width, h, kEdgeScale);
    uint32_t outRow = 0;
    morphRow3(rowOf(fine, 0), w, mode);
    for (uint32_t r = 0; r < h; ++r) {
        float* cur = rowOf(fine, r);
        if (r + 1 < h) morphRow3(rowOf(fine, r + 1), w, mode);
        if (r == 0)
            morphRows2(cur, rowOf(fine, 1), cur, saved, w, mode);
        else if (r + 1 < h)
            morphRows3(cur, rowOf(fine, r + 1), cur, saved, w, mode);
        else
            morphRows2(cur, saved, cur, saved, w, mode);
        reduceRowHalf(cur, columns.nextSlot(), w, kEdgeScale);
        if (columns.push(rowOf(coarse, outRow < coarse.height ? outRow : 0))) ++outRow;
    }
}

void morphReduceShort(PlaneDesc& fine, PlaneDesc& coarse, float* saved, float* rowA,
                      float* rowB, int32_t mode, float k) {
    const uint32_t w = fine.width;
    float* r0 = rowOf(fine, 0);
    float* r1 = rowOf(fine, 1);
    morphRow3(r0, w, mode);
    morphRow3(r1, w, mode);
    morphRows2(r0, r1, r0, saved, w, mode);
    morphRows2(r1, r0, r1, saved, w, mode);
    reduceRowHalf(r0, rowA, w, k);
    reduceRowHalf(r1, rowB, w, k);
    reduceRowsEdge(rowA, rowB, rowOf(coarse, 0), coarse.width, k);
}

float nonlinearMergeWeight(float v, float k) {
    float t = tanhf(-v);
    float m = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    float u = 0.5f + 0.5f * tanhf(10.0f * m - 8.5f);
    return (1.0f - u) * k + u;
}

void mergeCoarseLevel(const PlaneDesc& coarse, PlaneDesc& fine, float* rowBufferStart,
                      float oneMinusK, int32_t nonlinearMerge, float k) {
    const uint32_t s = fine.stride, w = fine.width;
    float* e = rowBufferStart + 3 * s;
    const bool single = coarse.width < 2 || coarse.height < 2;
    if (single)
        for (uint32_t i = 0; i < w; ++i) e[i] = coarse.data[0];
    ExpandedRows rows(rowBufferStart, rowBufferStart + s, rowBufferStart + 2 * s, coarse.height,
                      [&](uint32_t i, float* dst) {
                          expandRowDouble(rowOf(coarse, i), dst, coarse.width, kEdgeScale);
                      });
    for (uint32_t y = 0; y < fine.height; ++y) {
        if (!single) rows.fineRow(y, e, w);
        float* v = rowOf(fine, y);
        if (nonlinearMerge) {
            for (uint32_t i = 0; i < w; ++i) {
                float wt = nonlinearMergeWeight(v[i], k);
                v[i] = wt * e[i] + (1.0f - wt) * v[i];
            }
        } else {
            simd::mapRow(v, w, [k, oneMinusK](auto c, auto f) { return c * k + f * oneMinusK; },
                         e, v);
        }
    }
}

void recursePyramidLevel(PlaneDesc& level, float* scratchStart, float* rowBufferStart,
                         int32_t mode, float oneMinusK, uint32_t depth, int32_t nonlinearMerge,
                         float k) {
    if (level.width < 2 || level.height < 2) {
        extremeIntoFirst(level, mode);
        return;
    }
    PlaneDesc coarse = makeHalfPlaneDesc(level, scratchStart, depth);
    morphReducePlane(level, coarse, rowBufferStart, mode);
    recursePyramidLevel(coarse, scratchStart, rowBufferStart, mode, oneMinusK, depth + 1,
                        nonlinearMerge, k);
    mergeCoarseLevel(coarse, level, rowBufferStart, oneMinusK, nonlinearMerge, k);
}

namespace {

// s + v[0] + ... + v[m - 1] in double, left to right. Its own function, so
// that the sum stays in a register: where the calls to expf are near, the
// compiler keeps it in memory, a store and a load on its chain each sample.
__attribute__((noinline)) double addInOrder(double s, const float* v, uint32_t m) {
    for (uint32_t i = 0; i < m; ++i) s += double(v[i]);
    return s;
}

}  // namespace

// The exponentials of a span are taken first, then summed in order: the
// calls no longer wait on the sum, which the call would make pass through
// memory each time.
float logMeanExp(const PlaneDesc& level) {
    double total = 0.0;
    float e[64];
    for (uint32_t y = 0; y < level.height; ++y) {
        const float* r = rowOf(level, y);
        double sum = 0.0;
        for (uint32_t x = 0; x < level.width; x += 64) {
            const uint32_t m = level.width - x < 64 ? level.width - x : 64;
            for (uint32_t i = 0; i < m; ++i) e[i] = expf(r[x + i]);
            sum = addInOrder(sum, e, m);
        }
        total += sum / double(level.width);
    }
    return logf(float(total / double(level.height)));
}

// ---- the passes ----------------------------------------------------------------

void runMinPyramidPass(PlaneDesc& level, const ParamTable& params, float* scratchStart,
                       float* rowBufferStart) {
    // The black level always blends linearly.
    runPyramid(level, scratchStart, rowBufferStart, kMorphMin, params.minPassWeight.value, 0);
}

void runTwoPhasePyramidPass(PlaneDesc& level, const ParamTable& params, float* scratchStart,
                            float* rowBufferStart) {
    const int32_t n = params.nonlinearMerge;
    runPyramid(level, scratchStart, rowBufferStart, kMorphMax, params.maxPhaseWeight.value, n);
    const float m1 = logMeanExp(level);
    runPyramid(level, scratchStart, rowBufferStart, kMorphMin, params.minPhaseWeight.value, n);
    const float m2 = logMeanExp(level);
    addToPlane(level, m1 - m2);
}
