// Reduce and expand taps and the plane functions built from them.
//
// A direction of a single sample (images of 8 pixels or fewer reach such
// levels) has no neighbour for the taps: there a reduction and an expansion
// copy the sample, which keeps every value finite and a constant constant.
#include "resample.h"

#include "context.h"
#include "simd.h"

namespace {

void copyRow(const float* src, float* dst, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = src[i];
}

}  // namespace

// ---- column taps: one output row from whole rows -----------------------------

void reduceRowsInterior(const float* a, const float* b, const float* c, float* dst, uint32_t n) {
    simd::mapRow(dst, n, [](auto x, auto y, auto z) { return (x + z) * 0.25f + y * 0.5f; }, a, b,
                 c);
}

void reduceRowsLast(const float* prev, const float* last, float* dst, uint32_t n) {
    simd::mapRow(dst, n, [](auto p, auto l) { return l * 0.75f + p * 0.25f; }, prev, last);
}

void expandRowsFirst(const float* c0, const float* c1, float* dst, uint32_t n, float k) {
    simd::mapRow(dst, n, [k](auto a, auto b) { return (a * 0.625f + b * 0.125f) * k; }, c0, c1);
}

void expandRowsMiddle(const float* a, const float* b, const float* c, float* dst, uint32_t n) {
    simd::mapRow(dst, n, [](auto x, auto y, auto z) { return x * 0.125f + y * 0.75f + z * 0.125f; },
                 a, b, c);
}

void expandRowsHalfway(const float* a, const float* b, float* dst, uint32_t n) {
    simd::mapRow(dst, n, [](auto x, auto y) { return (x + y) * 0.5f; }, a, b);
}

void expandRowsLast(const float* prev, const float* last, float* dst, uint32_t n) {
    simd::mapRow(dst, n, [](auto p, auto l) { return l * 0.875f + p * 0.125f; }, prev, last);
}

void expandColumnRow(const float* const rows[3], uint32_t y, uint32_t coarseRows, float* dst,
                     uint32_t n, float k) {
    // rows[m] is coarse row i - 1 + m, i = y / 2 (null outside the level).
    const uint32_t i = y / 2;
    if (coarseRows == 1 || (y & 1u && i == coarseRows - 1)) {
        copyRow(rows[1], dst, n);
    } else if (y & 1u) {
        expandRowsHalfway(rows[1], rows[2], dst, n);
    } else if (i == 0) {
        expandRowsFirst(rows[1], rows[2], dst, n, k);
    } else if (i == coarseRows - 1) {
        expandRowsLast(rows[0], rows[1], dst, n);
    } else {
        expandRowsMiddle(rows[0], rows[1], rows[2], dst, n);
    }
}

// ---- row functions ------------------------------------------------------------

namespace {

// Four interior outputs of the halving from the eight inputs 2i .. 2i + 7 (v0, v1) and
// input 2i - 1 (`before`).
inline __m128 reduceFour(__m128 v0, __m128 v1, float before) {
    __m128 even = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
    __m128 right = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
    __m128 left = _mm_move_ss(_mm_shuffle_ps(right, right, _MM_SHUFFLE(2, 1, 0, 0)),
                              _mm_set_ss(before));
    return _mm_add_ps(_mm_mul_ps(_mm_add_ps(left, right), _mm_set1_ps(0.25f)),
                      _mm_mul_ps(even, _mm_set1_ps(0.5f)));
}

}  // namespace

void reduceRowHalf(const float* src, float* dst, uint32_t n, float k) {
    if (n < 2) {
        if (n == 1) dst[0] = src[0];
        return;
    }
    const float y0 = (src[0] * 0.5f + src[1] * 0.25f) * k;
    const uint32_t interiorEnd = n / 2;  // outputs 1 .. n/2 - 1 are interior
    // Output i reads inputs 2i - 1 .. 2i + 1, so writing in place from the
    // left never overwrites an input still needed (each block loads first).
    uint32_t i = 1;
    for (; i + 4 <= interiorEnd; i += 4) {
        const float* x = src + 2 * i;
        __m128 v0 = _mm_loadu_ps(x), v1 = _mm_loadu_ps(x + 4);
        _mm_storeu_ps(dst + i, reduceFour(v0, v1, x[-1]));
    }
    for (; i < interiorEnd; ++i)
        dst[i] = (src[2 * i - 1] + src[2 * i + 1]) * 0.25f + src[2 * i] * 0.5f;
    if (n & 1u) dst[(n - 1) / 2] = src[n - 1] * 0.75f + src[n - 2] * 0.25f;
    dst[0] = y0;
}

void reduceRowHalfClamped(float* g, float* dst, uint32_t n, float k, float c) {
    if (n < 4) {
        subtractClampRow(g, n, c);
        reduceRowHalf(g, dst, n, k);
        return;
    }
    const __m128 vc = _mm_set1_ps(c), zero = _mm_setzero_ps();
    g[0] = simd::vmin(g[0] - c, 0.0f);
    g[1] = simd::vmin(g[1] - c, 0.0f);
    const float y0 = (g[0] * 0.5f + g[1] * 0.25f) * k;
    const uint32_t interiorEnd = n / 2;
    // Block i clamps inputs 2i .. 2i + 7 in place and reads 2i - 1, which the
    // block before (or the head) has clamped already.
    uint32_t i = 1;
    for (; i + 4 <= interiorEnd; i += 4) {
        float* x = g + 2 * i;
        __m128 v0 = _mm_min_ps(_mm_sub_ps(_mm_loadu_ps(x), vc), zero);
        __m128 v1 = _mm_min_ps(_mm_sub_ps(_mm_loadu_ps(x + 4), vc), zero);
        _mm_storeu_ps(x, v0);
        _mm_storeu_ps(x + 4, v1);
        _mm_storeu_ps(dst + i, reduceFour(v0, v1, x[-1]));
    }
    for (uint32_t j = 2 * i; j < n; ++j) g[j] = simd::vmin(g[j] - c, 0.0f);
    for (; i < interiorEnd; ++i)
        dst[i] = (g[2 * i - 1] + g[2 * i + 1]) * 0.25f + g[2 * i] * 0.5f;
    if (n & 1u) dst[(n - 1) / 2] = g[n - 1] * 0.75f + g[n - 2] * 0.25f;
    dst[0] = y0;
}

void reduceRowsEdge(const float* a, const float* b, float* dst, uint32_t n, float k) {
    simd::mapRow(dst, n, [k](auto x, auto y) { return (x * 0.5f + y * 0.25f) * k; }, a, b);
}

void subtractClampRow(float* row, uint32_t n, float c) {
    simd::mapRow(row, n, [c](auto g) { return simd::vmin(g - c, simd::splat(g, 0.0f)); }, row);
}

void expandRowDouble(const float* src, float* dst, uint32_t n, float k) {
    if (n < 2) {
        if (n == 1) dst[0] = dst[1] = src[0];
        return;
    }
    dst[0] = (src[0] * 0.625f + src[1] * 0.125f) * k;
    dst[1] = (src[0] + src[1]) * 0.5f;
    uint32_t i = 1;
    for (; i + 4 <= n - 1; i += 4) {
        __m128 a = _mm_loadu_ps(src + i - 1), b = _mm_loadu_ps(src + i);
        __m128 c = _mm_loadu_ps(src + i + 1);
        __m128 even = _mm_add_ps(_mm_add_ps(_mm_mul_ps(a, _mm_set1_ps(0.125f)),
                                            _mm_mul_ps(b, _mm_set1_ps(0.75f))),
                                 _mm_mul_ps(c, _mm_set1_ps(0.125f)));
        __m128 odd = _mm_mul_ps(_mm_add_ps(b, c), _mm_set1_ps(0.5f));
        _mm_storeu_ps(dst + 2 * i, _mm_unpacklo_ps(even, odd));
        _mm_storeu_ps(dst + 2 * i + 4, _mm_unpackhi_ps(even, odd));
    }
    for (; i < n - 1; ++i) {
        dst[2 * i] = src[i - 1] * 0.125f + src[i] * 0.75f + src[i + 1] * 0.125f;
        dst[2 * i + 1] = (src[i] + src[i + 1]) * 0.5f;
    }
    dst[2 * n - 2] = src[n - 1] * 0.875f + src[n - 2] * 0.125f;
    dst[2 * n - 1] = src[n - 1];
}

// ---- plane functions ------------------------------------------------------------

ColumnReducer::ColumnReducer(float* slot0, float* slot1, float* slot2, uint32_t n,
                             uint32_t rows, float k)
    : slots_{slot0, slot1, slot2}, n_(n), rows_(rows), k_(k) {}

const float* ColumnReducer::push(float* out) {
    const uint32_t r = received_++;
    if (rows_ == 1) {
        if (!out) return slot(0);
        copyRow(slot(0), out, n_);
        return out;
    }
    if (r == 1) {
        float* dst = out ? out : slot(0);
        reduceRowsEdge(slot(0), slot(1), dst, n_, k_);
        return dst;
    }
    if (r >= 2 && (r & 1u) == 0 && r == rows_ - 1) {
        float* dst = out ? out : slot(r - 1);
        reduceRowsLast(slot(r - 1), slot(r), dst, n_);
        return dst;
    }
    if (r >= 3 && (r & 1u)) {
        float* dst = out ? out : slot(r - 2);
        reduceRowsInterior(slot(r - 2), slot(r - 1), slot(r), dst, n_);
        return dst;
    }
    return nullptr;
}

namespace {

// One sweep down the detail plane: each row clamped and reduced along the row
// into the first column stage in one pass; each half row it yields reduced
// along the row into the second stage, whose output rows are formed in
// quarter's rows and, if given, copied into copy's. Six rows of the detail
// plane's stride in the row buffer, no half-size plane.
void reduceQuarterInto(PlaneDesc& detail, PlaneDesc& quarter, PlaneDesc* copy,
                       PlaneDesc& rowBuffer, float detailLevel) {
    const uint32_t w = detail.width, h = detail.height;
    const uint32_t hw = (w + 1) / 2, hh = (h + 1) / 2;
    const uint32_t s = detail.stride;
    float* rb = rowBuffer.data;
    ColumnReducer half(rb, rb + s, rb + 2 * s, hw, h, kEdgeScale);
    ColumnReducer quart(rb + 3 * s, rb + 4 * s, rb + 5 * s, quarter.width, hh, kEdgeScale);
    uint32_t outRow = 0;
    for (uint32_t y = 0; y < h; ++y) {
        reduceRowHalfClamped(rowOf(detail, y), half.nextSlot(), w, kEdgeScale, detailLevel);
        const float* halfRow = half.push();
        if (!halfRow) continue;
        reduceRowHalf(halfRow, quart.nextSlot(), hw, kEdgeScale);
        float* a = rowOf(quarter, outRow < quarter.height ? outRow : 0);
        if (!quart.push(a)) continue;
        if (copy) copyRow(a, rowOf(*copy, outRow), quarter.width);
        ++outRow;
    }
}

}  // namespace

void buildQuarterPlanes(PlaneDesc& detail, PlaneDesc& black, PlaneDesc& white,
                        PlaneDesc& rowBuffer, float detailLevel) {
    reduceQuarterInto(detail, black, &white, rowBuffer, detailLevel);
}

void reducePlaneQuarterClamped(PlaneDesc& detail, PlaneDesc& quarter, PlaneDesc& rowBuffer,
                               float detailLevel) {
    reduceQuarterInto(detail, quarter, nullptr, rowBuffer, detailLevel);
}

void reducePlaneHalf(PlaneDesc& src, PlaneDesc& dst) {
    const uint32_t hw = (src.width + 1) / 2, h = src.height;
    for (uint32_t y = 0; y < h; ++y) reduceRowHalf(rowOf(src, y), rowOf(src, y), src.width, kEdgeScale);
    if (h == 1) {
        copyRow(rowOf(src, 0), rowOf(dst, 0), hw);
        return;
    }
    reduceRowsEdge(rowOf(src, 0), rowOf(src, 1), rowOf(dst, 0), hw, kEdgeScale);
    uint32_t j = 1;
    for (; 2 * j + 1 < h; ++j)
        reduceRowsInterior(rowOf(src, 2 * j - 1), rowOf(src, 2 * j), rowOf(src, 2 * j + 1),
                           rowOf(dst, j), hw);
    if (h & 1u) reduceRowsLast(rowOf(src, h - 2), rowOf(src, h - 1), rowOf(dst, j), hw);
}

void expandPlaneDouble(const PlaneDesc& coarse, PlaneDesc& fine, float* rowBuffer) {
    const uint32_t s = fine.stride, wc = coarse.width, hc = coarse.height;
    ExpandedRows rows(rowBuffer, rowBuffer + s, rowBuffer + 2 * s, hc, [&](uint32_t i, float* dst) {
        expandRowDouble(rowOf(coarse, i), dst, wc, kEdgeScale);
    });
    for (uint32_t y = 0; y < fine.height; ++y) rows.fineRow(y, rowOf(fine, y), fine.width);
}
