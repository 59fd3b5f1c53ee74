// Preview mode: thumbnail sampling, the slice-grid fit and its evaluation.
//
// The model is a stack of intensity slices, one for each half unit of the
// analysis value; each slice is a least-squares fit of the thumbnail's targets
// by gridColumns x gridRows Gaussian bumps on a regular grid of control points.
#include "preview.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "analysis.h"
#include "context.h"
#include "simd.h"

namespace {

int32_t clampIndex(int32_t i, int32_t count) {
    if (i < 0) return 0;
    return i < count ? i : count - 1;
}

bool gridSizeValid(int32_t columns, int32_t rows) {
    return columns >= kMinGridPoints && columns <= kMaxGridPoints && rows >= kMinGridPoints &&
           rows <= kMaxGridPoints;
}

// The arrays are carved and describe a grid the fit and the model can use.
bool gridReady(const PreviewGrid& grid, int32_t sliceCount) {
    return gridSizeValid(grid.gridColumns, grid.gridRows) && sliceCount >= 1 &&
           sliceCount <= kMaxSlices && grid.sliceSolution[0] && grid.sliceMatrix[0] &&
           grid.sliceVector[0];
}

// Control point k of `points` spread over `length` samples (single precision).
int32_t controlPoint(int32_t k, int32_t points, int32_t length) {
    return int32_t(float(k) / float(points - 1) * float(length - 1) + 0.5f);
}

// The two slices that bracket an analysis value and the lower one's share.
struct SliceShare {
    int32_t lower;
    int32_t upper;
    float lowerShare;
};

SliceShare sliceShare(float v, int32_t lowestSlice, int32_t sliceCount) {
    // Keeps the conversion defined for any value; the slices clamp below.
    const float a = simd::vmin(simd::vmax(v + v, -128.0f), 128.0f);
    const int32_t i0 = int32_t(a);
    // A value exactly on the lowest slice would name slice -1: slice 0 then
    // carries both shares.
    SliceShare s;
    s.lower = clampIndex(i0 - 1 - lowestSlice, sliceCount);
    s.upper = clampIndex(i0 - lowestSlice, sliceCount);
    s.lowerShare = float(i0) - a;
    return s;
}

// The same for four values: the slices of each and the lower shares.
struct SliceShare4 {
    int32_t lower[4];
    int32_t upper[4];
    __m128 lowerShare;
};

SliceShare4 sliceShare4(__m128 v, int32_t lowestSlice, int32_t sliceCount) {
    const __m128 a =
        _mm_min_ps(_mm_max_ps(_mm_add_ps(v, v), _mm_set1_ps(-128.0f)), _mm_set1_ps(128.0f));
    const __m128i i0 = _mm_cvttps_epi32(a);
    alignas(16) int32_t whole[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(whole), i0);
    SliceShare4 s;
    for (int k = 0; k < 4; ++k) {
        s.lower[k] = clampIndex(whole[k] - 1 - lowestSlice, sliceCount);
        s.upper[k] = clampIndex(whole[k] - lowestSlice, sliceCount);
    }
    s.lowerShare = _mm_sub_ps(_mm_cvtepi32_ps(i0), a);
    return s;
}

// Entry k of the rows named per lane.
__m128 gather4(const float* const rows[4], int32_t k) {
    return _mm_setr_ps(rows[0][k], rows[1][k], rows[2][k], rows[3][k]);
}

// exp of a model output, finite whatever the fit produced.
float gainFromLog(float x) {
    if (!(x > -80.0f)) x = (x == x) ? -80.0f : 0.0f;
    if (x > 80.0f) x = 80.0f;
    return float(exp(double(x)));
}

}  // namespace

// ---- Limits and layout ----------------------------------------------------------

void thumbnailSize(int32_t width, int32_t height, uint32_t* thumbHeight, uint32_t* thumbWidth) {
    int32_t shorter = width < height ? width : height;
    float k = ceilf(float(shorter) / 72.0f);
    if (!(k >= 1.0f)) k = 1.0f;
    *thumbHeight = uint32_t(ceilf(float(height) / k));
    *thumbWidth = uint32_t(ceilf(float(width) / k));
}

void sliceRange(int32_t dynamicRange, int32_t* lowestSlice, int32_t* sliceCount) {
    if (dynamicRange < 2) dynamicRange = 2;  // the smallest range VrkDRC_PreAnalyze accepts
    float floorValue = 1.0f / float(dynamicRange);
    *lowestSlice = int32_t(floor(2.0 * log(double(floorValue))));
    *sliceCount = 1 - *lowestSlice;
}

uint64_t gridSliceFloats(int32_t sliceCount, int32_t points) {
    uint64_t n = uint64_t(points);
    return uint64_t(sliceCount) * (2u * n + n * n);
}

int32_t checkPreviewAnalysis(const EngineContext& ctx, const AnalysisDesc& desc) {
    const ImageDesc& image = desc.image;
    // The thumbnail needs two rows and two columns; the 16.16 steps wrap at 65536.
    if (image.width < 2 || image.height < 2 || image.width > 65535 || image.height > 65535)
        return VRK_ERR_FORMAT;
    uint32_t th, tw;
    thumbnailSize(image.width, image.height, &th, &tw);
    if (tw > kPreviewMaxWidth || th > kPreviewMaxHeight) return VRK_ERR_FORMAT;

    int32_t lowest, count;
    sliceRange(desc.dynamicRange, &lowest, &count);
    if (count > kMaxSlices) return VRK_ERR_RANGE;
    if (!gridSizeValid(desc.gridColumns, desc.gridRows)) return VRK_ERR_RANGE;
    // The slice arrays live in the black-level, white-level and pyramid-scratch
    // planes' memory, which ends where the gain plane begins.
    uint64_t room = uint64_t(ctx.gainPlane.data - ctx.blackLevelPlane.data);
    if (gridSliceFloats(count, desc.gridColumns * desc.gridRows) > room) return VRK_ERR_RANGE;
    return VRK_OK;
}

void computePreviewSize(EngineContext& ctx, uint32_t* thumbHeight, uint32_t* thumbWidth) {
    ThumbGeometry& g = ctx.thumbGeometry;
    g.srcHeight = ctx.inputFormat.height;
    g.srcWidth = ctx.inputFormat.width;
    uint32_t th, tw;
    thumbnailSize(g.srcWidth, g.srcHeight, &th, &tw);
    g.thumbHeight = int32_t(th);
    g.thumbWidth = int32_t(tw);
    uint32_t sw = uint32_t(g.srcWidth), sh = uint32_t(g.srcHeight);
    // Never zero for a size VrkDRC_PreAnalyze accepts; no division by zero else.
    if (sw == 0 || sh == 0 || tw == 0 || th == 0) sw = sh = tw = th = 1;
    g.stepX = int32_t((sw << 16) / tw);
    g.halfStepX = g.stepX >> 1;
    g.invStepX = int32_t((tw << 16) / sw);
    g.stepY = int32_t((sh << 16) / th);
    g.halfStepY = g.stepY >> 1;
    g.invStepY = int32_t((th << 16) / sh);
    *thumbHeight = th;
    *thumbWidth = tw;
}

void allocateGridSlices(PreviewGrid& grid, int32_t* lowestSlice, int32_t* sliceCount, float* base,
                        int32_t dynamicRange) {
    int32_t lowest, count;
    sliceRange(dynamicRange, &lowest, &count);
    // Never more slices than the record holds (the range check keeps to 27).
    if (count > kMaxSlices) {
        count = kMaxSlices;
        lowest = 1 - count;
    }
    *lowestSlice = lowest;
    *sliceCount = count;
    memset(grid.sliceSamples, 0, sizeof grid.sliceSamples);
    for (int32_t s = 0; s < kMaxSlices; ++s)
        grid.sliceSolution[s] = grid.sliceMatrix[s] = grid.sliceVector[s] = nullptr;
    if (!base || !gridSizeValid(grid.gridColumns, grid.gridRows)) return;

    size_t n = size_t(grid.gridColumns) * size_t(grid.gridRows);
    float* solutions = base;
    float* matrices = solutions + size_t(count) * n;
    float* vectors = matrices + size_t(count) * n * n;
    for (int32_t s = 0; s < count; ++s) {
        grid.sliceSolution[s] = solutions + size_t(s) * n;
        grid.sliceMatrix[s] = matrices + size_t(s) * n * n;
        grid.sliceVector[s] = vectors + size_t(s) * n;
    }
    memset(matrices, 0, sizeof(float) * size_t(count) * n * n);
    memset(vectors, 0, sizeof(float) * size_t(count) * n);
}

void buildPreviewTables(PreviewGrid& grid, PreviewTables& tables, int32_t imageHeight,
                        int32_t imageWidth) {
    int32_t longest = imageWidth > imageHeight ? imageWidth : imageHeight;
    int32_t spacing = (longest - 1 + 31) / 32;
    if (spacing < 1) spacing = 1;
    tables.invSpacing = 1.0f / float(spacing);
    tables.indexOffset = 32 * spacing - (longest - 1);
    int32_t columns = grid.gridColumns > 0 ? grid.gridColumns : 1;
    float sigma = float(2 * (imageWidth + imageHeight)) / float(3 * columns);
    float sigma2 = sigma * sigma;
    for (int32_t q = 0; q <= 64; ++q) {
        float d = float((q - 32) * spacing);
        tables.weights[q] = expf(-0.5f * (d * d) / sigma2);
    }
}

float previewWeight(const PreviewTables& tables, int32_t e) {
    // p is clamped to the table; at p = 64 the last interval gives W[64] alone.
    const float p = simd::vmin(simd::vmax(float(e) * tables.invSpacing, 0.0f), 64.0f);
    const float qf = simd::vmin(float(int32_t(p)), 63.0f);
    const int32_t q = int32_t(qf);
    return (p - qf) * tables.weights[q + 1] + (qf + 1.0f - p) * tables.weights[q];
}

namespace {

// The weights of four index values, as previewWeight gives each.
__m128 previewWeight4(const PreviewTables& tables, __m128i e) {
    const __m128 p =
        _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_cvtepi32_ps(e), _mm_set1_ps(tables.invSpacing)),
                              _mm_setzero_ps()),
                   _mm_set1_ps(64.0f));
    const __m128 qf = _mm_min_ps(_mm_cvtepi32_ps(_mm_cvttps_epi32(p)), _mm_set1_ps(63.0f));
    alignas(16) int32_t q[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(q), _mm_cvttps_epi32(qf));
    const float* w = tables.weights;
    const __m128 w0 = _mm_setr_ps(w[q[0]], w[q[1]], w[q[2]], w[q[3]]);
    const __m128 w1 = _mm_setr_ps(w[q[0] + 1], w[q[1] + 1], w[q[2] + 1], w[q[3] + 1]);
    return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(p, qf), w1),
                      _mm_mul_ps(_mm_sub_ps(_mm_add_ps(qf, _mm_set1_ps(1.0f)), p), w0));
}

__m128i indexRamp(int32_t first) {
    return _mm_add_epi32(_mm_set1_epi32(first), _mm_setr_epi32(0, 1, 2, 3));
}

}  // namespace

// ---- Thumbnail sampling ---------------------------------------------------------

int32_t firstCoveredIndex(int32_t position, int32_t halfStep, int32_t invStep) {
    // In 64 bits the shift stays exact for every position below 65536; the
    // product shifted by 16 fits 32 bits since it is at most the thumbnail
    // size in 16.16.
    int64_t t = int64_t(position) * 65536 - halfStep;
    int32_t v = int32_t((int64_t(invStep) * t) >> 16);
    if (v < 0) return 0;
    return (v >> 16) + ((v & 0xFFFF) ? 1 : 0);
}

namespace {

// Source index of thumbnail index i along one direction.
int32_t sampleSource(int32_t i, int32_t step, int32_t halfStep) {
    return int32_t((uint32_t(i) * uint32_t(step) + uint32_t(halfStep)) >> 16);
}

// First thumbnail index whose source index is at or after the block edge p,
// and its 16.16 sample position, along one direction.
struct AxisStart {
    int32_t index;
    uint32_t position;
};

AxisStart axisStart(int32_t p, int32_t step, int32_t halfStep, int32_t invStep, int32_t thumb) {
    // The fixed-point estimate can land one index early (the truncated inverse
    // step) or late (a sample centre on the edge); a block would then write a
    // neighbour block's thumbnail pixel from its own edge pixel, or skip one.
    // Settling the index on the sample rule itself gives every thumbnail pixel
    // to the block holding its source pixel, as one whole-image block does.
    int32_t i = firstCoveredIndex(p, halfStep, invStep);
    if (i > thumb) i = thumb;
    while (i > 0 && sampleSource(i - 1, step, halfStep) >= p) --i;
    while (i < thumb && sampleSource(i, step, halfStep) < p) ++i;
    AxisStart a;
    a.index = i;
    a.position = uint32_t(i) * uint32_t(step) + uint32_t(halfStep);
    return a;
}

}  // namespace

void sampleThumbnail(const ThumbGeometry& g, const BlockDesc& block, ThumbSampleFn sample,
                     void* user) {
    if (g.srcWidth <= 0 || g.srcHeight <= 0 || g.thumbWidth <= 0 || g.thumbHeight <= 0) return;
    const AxisStart ys = axisStart(block.y, g.stepY, g.halfStepY, g.invStepY, g.thumbHeight);
    const AxisStart xs = axisStart(block.x, g.stepX, g.halfStepX, g.invStepX, g.thumbWidth);
    const int64_t lastRow = int64_t(block.y) + block.height - 1;
    const int64_t lastColumn = int64_t(block.x) + block.width - 1;
    uint32_t posY = ys.position;
    // The thumbnail bounds keep a block reaching past the image inside the plane.
    for (int32_t ty = ys.index; ty < g.thumbHeight; ++ty, posY += uint32_t(g.stepY)) {
        const int32_t sy = int32_t(posY >> 16);
        if (sy > lastRow) break;
        uint32_t posX = xs.position;
        for (int32_t tx = xs.index; tx < g.thumbWidth; ++tx, posX += uint32_t(g.stepX)) {
            const int32_t sx = int32_t(posX >> 16);
            if (sx > lastColumn) break;
            sample(user, sy - block.y, sx - block.x, ty, tx);
        }
    }
}

namespace {

struct AnalysisTarget {
    const BlockDesc* block;
    PlaneDesc* plane;
    const FormatState* input;
};

void readIntoThumbnail(void* user, int32_t blockRow, int32_t blockColumn, int32_t thumbRow,
                       int32_t thumbColumn) {
    AnalysisTarget& t = *static_cast<AnalysisTarget*>(user);
    readAnalysisPixel(*t.block, *t.plane, *t.input, blockRow, blockColumn, thumbRow, thumbColumn);
}

}  // namespace

void samplePreviewBlock(EngineContext& ctx, const BlockDesc& block) {
    if (ctx.inputFormat.pixelFormat == 0) return;
    AnalysisTarget target = {&block, &ctx.analysisPlane, &ctx.inputFormat};
    sampleThumbnail(ctx.thumbGeometry, block, readIntoThumbnail, &target);
}

// ---- Fit ------------------------------------------------------------------------

void dumpPlaneFile(const PlaneDesc& plane, const char* fileName) {
    FILE* file = fopen(fileName, "wb");
    if (!file) return;
    fprintf(file, "0\n");
    fprintf(file, "%d %d %d %d %d\n", int(plane.height), int(plane.height), int(plane.width),
            int(plane.width), int(plane.stride));
    // Each row as laid out, stride floats; the padding past the width holds nothing a
    // stage wrote, so it goes out as zeros.
    const float zeros[16] = {};
    if (plane.data)
        for (uint32_t y = 0; y < plane.height * plane.channels; ++y) {
            fwrite(rowOf(plane, y), sizeof(float), plane.width, file);
            for (uint32_t x = plane.width; x < plane.stride; x += 16) {
                const uint32_t n = plane.stride - x < 16 ? plane.stride - x : 16;
                fwrite(zeros, sizeof(float), n, file);
            }
        }
    fclose(file);
}

void accumulateGridSystem(const PlaneDesc& analysis, const PlaneDesc& gain, PreviewGrid& grid,
                          const PreviewTables& tables, int32_t imageHeight, int32_t imageWidth,
                          int32_t lowestSlice, int32_t sliceCount) {
    const int32_t n = grid.gridColumns, m = grid.gridRows, points = n * m;
    const int32_t tw = int32_t(analysis.width), th = int32_t(analysis.height);
    const int32_t longest = tw > th ? tw : th;

    // Thumbnail control points, as offsets from the far corner.
    int32_t rowT[kMaxGridPoints], colT[kMaxGridPoints];
    for (int32_t i = 0; i < m; ++i) rowT[i] = (longest - 1) - controlPoint(i, m, th);
    for (int32_t j = 0; j < n; ++j) colT[j] = (longest - 1) - controlPoint(j, n, tw);

    // Full-resolution rows and columns a thumbnail step spans, unsigned 16.16.
    const uint32_t sy16 = (uint32_t(imageHeight - 1) << 16) / uint32_t(th - 1);
    const uint32_t sx16 = (uint32_t(imageWidth - 1) << 16) / uint32_t(tw - 1);
    const uint32_t syInt = sy16 >> 16, syFrac = sy16 & 0xFFFF;
    const uint32_t sxInt = sx16 >> 16, sxFrac = sx16 & 0xFFFF;
    auto scaledIndex = [&](uint32_t u, uint32_t whole, uint32_t frac) {
        return int32_t(u * whole) + tables.indexOffset + int32_t((u * frac) >> 16);
    };

    float wy[kMaxGridPoints], wx[kMaxGridPoints];
    float basis[kMaxGridPoints * kMaxGridPoints];
    for (int32_t ty = 0; ty < th; ++ty) {
        for (int32_t i = 0; i < m; ++i)
            wy[i] = previewWeight(tables, scaledIndex(uint32_t(ty + rowT[i]), syInt, syFrac));
        const float* lRow = analysis.data + size_t(ty) * analysis.stride;
        const float* gRow = gain.data + size_t(ty) * gain.stride;
        for (int32_t tx = 0; tx < tw; ++tx) {
            for (int32_t j = 0; j < n; ++j)
                wx[j] = previewWeight(tables, scaledIndex(uint32_t(tx + colT[j]), sxInt, sxFrac));
            for (int32_t j = 0; j < n; ++j)
                for (int32_t i = 0; i < m; ++i) basis[j * m + i] = wx[j] * wy[i];

            const float L = lRow[tx], g = gRow[tx];
            float level = floorf(0.5f + L + L);
            // Stale or out-of-range values fall into the outermost slices.
            if (!(level > -64.0f)) level = -64.0f;
            if (level > 64.0f) level = 64.0f;
            const int32_t s = clampIndex(int32_t(level) - lowestSlice, sliceCount);

            float* matrix = grid.sliceMatrix[s];
            float* vector = grid.sliceVector[s];
            for (int32_t b = 0; b < points; ++b) {
                const float bb = basis[b];
                float* row = matrix + size_t(b) * points;
                for (int32_t c = b; c < points; ++c) row[c] += basis[c] * bb;
            }
            for (int32_t c = 0; c < points; ++c) vector[c] += basis[c] * g;
            grid.sliceSamples[s] += 1;
        }
    }
    for (int32_t s = 0; s < sliceCount; ++s) {
        float* matrix = grid.sliceMatrix[s];
        for (int32_t b = 0; b < points; ++b)
            for (int32_t c = b + 1; c < points; ++c)
                matrix[size_t(c) * points + b] = matrix[size_t(b) * points + c];
    }
}

namespace {

// slice[to] := 0.05000001 slice[from] + 0.95 slice[to], matrix and vector.
void blendSliceInto(PreviewGrid& grid, int32_t from, int32_t to, int32_t points) {
    const float keep = 0.95f, take = 0.05000001f;  // take is 1 - 0.95 in single precision
    size_t entries = size_t(points) * points;
    const float* a = grid.sliceMatrix[from];
    float* b = grid.sliceMatrix[to];
    for (size_t e = 0; e < entries; ++e) b[e] = take * a[e] + keep * b[e];
    const float* va = grid.sliceVector[from];
    float* vb = grid.sliceVector[to];
    for (int32_t c = 0; c < points; ++c) vb[c] = take * va[c] + keep * vb[c];
}

}  // namespace

void regularizeGridSystem(PreviewGrid& grid, int32_t sliceCount) {
    const int32_t points = grid.gridColumns * grid.gridRows;
    const size_t entries = size_t(points) * points;
    // Averages over each slice's pixels.
    for (int32_t s = 0; s < sliceCount; ++s) {
        uint32_t count = grid.sliceSamples[s] > 1 ? grid.sliceSamples[s] : 1;
        float r = 1.0f / float(count);
        for (size_t e = 0; e < entries; ++e) grid.sliceMatrix[s][e] *= r;
        for (int32_t c = 0; c < points; ++c) grid.sliceVector[s][c] *= r;
    }
    // Neighbouring slices lend each other a little, forward then backward.
    for (int32_t s = 0; s + 1 < sliceCount; ++s) blendSliceInto(grid, s, s + 1, points);
    for (int32_t s = sliceCount - 2; s >= 0; --s) blendSliceInto(grid, s + 1, s, points);
    // Ridge term scaled to the slice's largest diagonal entry, pulling the
    // solution toward the slice's mean target.
    for (int32_t s = 0; s < sliceCount; ++s) {
        float* matrix = grid.sliceMatrix[s];
        float* vector = grid.sliceVector[s];
        float d = -1.0f;
        for (int32_t b = 0; b < points; ++b) {
            float diag = matrix[size_t(b) * points + b];
            if (diag > d) d = diag;
        }
        float lambda = d * 0.030303031f;
        if (!(lambda >= 1e-6f)) lambda = 1e-6f;
        float sum = 0.0f;
        for (int32_t c = 0; c < points; ++c) sum += vector[c];
        const float shift = lambda * sum / float(points);
        for (int32_t b = 0; b < points; ++b) matrix[size_t(b) * points + b] += lambda;
        for (int32_t c = 0; c < points; ++c) vector[c] += shift;
    }
}

bool solveCholesky(float* a, float* solution, const float* rhs, int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        float* rowJ = a + size_t(j) * n;
        float pivot = rowJ[j];
        for (int32_t k = 0; k < j; ++k) pivot -= rowJ[k] * rowJ[k];
        if (!(pivot > 0.0f)) return false;
        const float diag = sqrtf(pivot);
        rowJ[j] = diag;
        for (int32_t i = j + 1; i < n; ++i) {
            float* rowI = a + size_t(i) * n;
            float sum = rowI[j];
            for (int32_t k = 0; k < j; ++k) sum -= rowI[k] * rowJ[k];
            rowI[j] = sum / diag;
        }
    }
    // L y = rhs, then L^T x = y, both in the solution.
    for (int32_t i = 0; i < n; ++i) {
        const float* rowI = a + size_t(i) * n;
        float sum = rhs[i];
        for (int32_t k = 0; k < i; ++k) sum -= rowI[k] * solution[k];
        solution[i] = sum / rowI[i];
    }
    for (int32_t i = n - 1; i >= 0; --i) {
        float sum = solution[i];
        for (int32_t k = i + 1; k < n; ++k) sum -= a[size_t(k) * n + i] * solution[k];
        solution[i] = sum / a[size_t(i) * n + i];
    }
    return true;
}

void solveGridSlices(PreviewGrid& grid, int32_t sliceCount) {
    const int32_t points = grid.gridColumns * grid.gridRows;
    const size_t bytes = sizeof(float) * size_t(points);
    int32_t last = -1;
    for (int32_t s = 0; s < sliceCount; ++s) {
        if (!solveCholesky(grid.sliceMatrix[s], grid.sliceSolution[s], grid.sliceVector[s], points))
            continue;
        if (last < 0) {
            for (int32_t j = 0; j < s; ++j)
                memcpy(grid.sliceSolution[j], grid.sliceSolution[s], bytes);
        } else {
            // Failed slices in between lie on the line between their solved neighbours.
            for (int32_t j = last + 1; j < s; ++j) {
                const float t = float(j - last) / float(s - last);
                const float* hi = grid.sliceSolution[s];
                const float* lo = grid.sliceSolution[last];
                float* out = grid.sliceSolution[j];
                for (int32_t c = 0; c < points; ++c) out[c] = t * hi[c] + (1.0f - t) * lo[c];
            }
        }
        last = s;
    }
    if (last == sliceCount - 1) return;
    for (int32_t j = last + 1; j < sliceCount; ++j) {
        if (last >= 0)
            memcpy(grid.sliceSolution[j], grid.sliceSolution[last], bytes);
        else
            memset(grid.sliceSolution[j], 0, bytes);
    }
}

void setControlPointOffsets(const PreviewGrid& grid, PreviewTables& tables, int32_t imageHeight,
                            int32_t imageWidth) {
    const int32_t longest = imageWidth > imageHeight ? imageWidth : imageHeight;
    const int32_t far = (longest - 1) + tables.indexOffset;  // 32 times the spacing
    for (int32_t i = 0; i < grid.gridRows; ++i)
        tables.rowOffsets[i] = far - controlPoint(i, grid.gridRows, imageHeight);
    for (int32_t j = 0; j < grid.gridColumns; ++j)
        tables.columnOffsets[j] = far - controlPoint(j, grid.gridColumns, imageWidth);
}

void fitPreviewGrid(PreviewGrid& grid, PreviewTables& tables, const PlaneDesc& analysis,
                    const PlaneDesc& gain, int32_t lowestSlice, int32_t sliceCount,
                    int32_t imageHeight, int32_t imageWidth) {
    dumpPlaneFile(analysis, "thumbInC.dat");
    dumpPlaneFile(gain, "thumbOutC.dat");
    if (!gridReady(grid, sliceCount) || analysis.width < 2 || analysis.height < 2 ||
        imageHeight < 2 || imageWidth < 2)
        return;

    const size_t points = size_t(grid.gridColumns) * grid.gridRows;
    for (int32_t s = 0; s < sliceCount; ++s) {
        memset(grid.sliceMatrix[s], 0, sizeof(float) * points * points);
        memset(grid.sliceVector[s], 0, sizeof(float) * points);
    }
    memset(grid.sliceSamples, 0, sizeof grid.sliceSamples);
    accumulateGridSystem(analysis, gain, grid, tables, imageHeight, imageWidth, lowestSlice,
                         sliceCount);
    regularizeGridSystem(grid, sliceCount);
    solveGridSlices(grid, sliceCount);
    setControlPointOffsets(grid, tables, imageHeight, imageWidth);
}

void fitPreviewGrid(EngineContext& ctx) {
    PreviewGrid& grid = ctx.previewGrid;
    const ThumbGeometry& g = ctx.thumbGeometry;
    // VrkDRC_PreAnalyze lays the arrays and the weights out for a new layout,
    // range or size only; laying them out again here lets a new grid size
    // alone take effect (for an unchanged grid this repeats the same layout).
    if (gridSizeValid(grid.gridColumns, grid.gridRows) && g.srcWidth > 0) {
        allocateGridSlices(grid, &grid.lowestSlice, &grid.sliceCount, ctx.blackLevelPlane.data,
                           ctx.inputFormat.dynamicRange);
        buildPreviewTables(grid, grid.previewTables, g.srcHeight, g.srcWidth);
    }
    fitPreviewGrid(grid, grid.previewTables, ctx.analysisPlane, ctx.gainPlane, grid.lowestSlice,
                   grid.sliceCount, g.srcHeight, g.srcWidth);
}

// ---- Model at render time -------------------------------------------------------

// Measured on a 3000-pixel row (bench_preview, scalar and four-wide path in the
// same run, on a shared machine): 1.2 to 1.7 times faster for 2 x 2, 1.7 to 1.8
// for 4 x 4, 1.5 to 1.9 for 7 x 7; the weight and slice reads stay per lane. In
// a whole preview render the per-pixel exponential and analysis value take
// about as long as the model.
void sliceGrid2x2(const float* values, float* out, const PreviewGrid& grid,
                  const PreviewTables& tables, int32_t imageRow, int32_t firstColumn, int32_t count,
                  int32_t lowestSlice, ModelPath path) {
    const float wy0 = previewWeight(tables, tables.rowOffsets[0] + imageRow);
    const float wy1 = previewWeight(tables, tables.rowOffsets[1] + imageRow);
    const int32_t c0 = tables.columnOffsets[0] + firstColumn;
    const int32_t c1 = tables.columnOffsets[1] + firstColumn;
    int32_t p = 0;
    if (path == ModelPath::Vector) {
        const __m128 y0 = _mm_set1_ps(wy0), y1 = _mm_set1_ps(wy1), one = _mm_set1_ps(1.0f);
        for (; p + 4 <= count; p += 4) {
            const __m128 v = _mm_loadu_ps(values + p);
            const __m128 wx0 = previewWeight4(tables, indexRamp(c0 + p));
            const __m128 wx1 = previewWeight4(tables, indexRamp(c1 + p));
            const SliceShare4 sh = sliceShare4(v, lowestSlice, grid.sliceCount);
            const __m128 t = sh.lowerShare, u = _mm_sub_ps(one, t);
            const float* a[4];
            const float* b[4];
            for (int k = 0; k < 4; ++k) {
                a[k] = grid.sliceSolution[sh.lower[k]];
                b[k] = grid.sliceSolution[sh.upper[k]];
            }
            auto term = [&](int32_t k, __m128 wy, __m128 wx) {
                const __m128 c =
                    _mm_add_ps(_mm_mul_ps(t, gather4(a, k)), _mm_mul_ps(u, gather4(b, k)));
                return _mm_mul_ps(_mm_mul_ps(c, wy), wx);
            };
            __m128 sum = term(0, y0, wx0);
            sum = _mm_add_ps(sum, term(1, y1, wx0));
            sum = _mm_add_ps(sum, term(2, y0, wx1));
            sum = _mm_add_ps(sum, term(3, y1, wx1));
            _mm_storeu_ps(out + p, _mm_sub_ps(sum, v));
        }
    }
    for (; p < count; ++p) {
        const float v = values[p];
        const float wx0 = previewWeight(tables, c0 + p);
        const float wx1 = previewWeight(tables, c1 + p);
        const SliceShare sh = sliceShare(v, lowestSlice, grid.sliceCount);
        const float t = sh.lowerShare, u = 1.0f - t;
        const float* a = grid.sliceSolution[sh.lower];
        const float* b = grid.sliceSolution[sh.upper];
        // Coefficient j * 2 + i belongs to control column j, row i.
        float sum = (t * a[0] + u * b[0]) * wy0 * wx0;
        sum += (t * a[1] + u * b[1]) * wy1 * wx0;
        sum += (t * a[2] + u * b[2]) * wy0 * wx1;
        sum += (t * a[3] + u * b[3]) * wy1 * wx1;
        out[p] = sum - v;
    }
}

void sliceGridRow(const float* values, float* out, const PreviewGrid& grid,
                  const PreviewTables& tables, int32_t imageRow, int32_t firstColumn, int32_t count,
                  int32_t lowestSlice, ModelPath path) {
    const int32_t n = grid.gridColumns, m = grid.gridRows, slices = grid.sliceCount;
    float wy[kMaxGridPoints];
    for (int32_t i = 0; i < m; ++i) wy[i] = previewWeight(tables, tables.rowOffsets[i] + imageRow);
    // The row weights are the same for every pixel of the row: fold them into
    // one coefficient per slice and control column.
    float folded[kMaxSlices * kMaxGridPoints];
    for (int32_t s = 0; s < slices; ++s) {
        const float* sol = grid.sliceSolution[s];
        for (int32_t j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (int32_t i = 0; i < m; ++i) sum += sol[j * m + i] * wy[i];
            folded[s * kMaxGridPoints + j] = sum;
        }
    }
    int32_t p = 0;
    if (path == ModelPath::Vector) {
        const __m128 one = _mm_set1_ps(1.0f);
        for (; p + 4 <= count; p += 4) {
            const __m128 v = _mm_loadu_ps(values + p);
            const SliceShare4 sh = sliceShare4(v, lowestSlice, slices);
            const __m128 t = sh.lowerShare, u = _mm_sub_ps(one, t);
            const float* a[4];
            const float* b[4];
            for (int k = 0; k < 4; ++k) {
                a[k] = folded + sh.lower[k] * kMaxGridPoints;
                b[k] = folded + sh.upper[k] * kMaxGridPoints;
            }
            __m128 sum = _mm_setzero_ps();
            for (int32_t j = 0; j < n; ++j) {
                const __m128 wx =
                    previewWeight4(tables, indexRamp(tables.columnOffsets[j] + firstColumn + p));
                const __m128 c =
                    _mm_add_ps(_mm_mul_ps(t, gather4(a, j)), _mm_mul_ps(u, gather4(b, j)));
                sum = _mm_add_ps(sum, _mm_mul_ps(c, wx));
            }
            _mm_storeu_ps(out + p, _mm_sub_ps(sum, v));
        }
    }
    for (; p < count; ++p) {
        const float v = values[p];
        const SliceShare sh = sliceShare(v, lowestSlice, slices);
        const float t = sh.lowerShare, u = 1.0f - t;
        const float* a = folded + sh.lower * kMaxGridPoints;
        const float* b = folded + sh.upper * kMaxGridPoints;
        float sum = 0.0f;
        for (int32_t j = 0; j < n; ++j) {
            const float wx = previewWeight(tables, tables.columnOffsets[j] + firstColumn + p);
            sum += (t * a[j] + u * b[j]) * wx;
        }
        out[p] = sum - v;
    }
}

void previewGainsRow(const EngineContext& ctx, const BlockDesc& source, int32_t row, float* gains) {
    const PreviewGrid& grid = ctx.previewGrid;
    const int32_t count = source.width;
    for (int32_t i = 0; i < count; ++i) gains[i] = analysisValue(source, ctx.inputFormat, row, i);
    const int32_t imageRow = source.y + row;
    if (!gridReady(grid, grid.sliceCount)) {
        // No grid described yet: the target is 0 everywhere,
        // as when every slice fails.
        for (int32_t i = 0; i < count; ++i) gains[i] = -gains[i];
    } else if (grid.gridColumns == 2 && grid.gridRows == 2) {
        sliceGrid2x2(gains, gains, grid, grid.previewTables, imageRow, source.x, count,
                     grid.lowestSlice);
    } else {
        sliceGridRow(gains, gains, grid, grid.previewTables, imageRow, source.x, count,
                     grid.lowestSlice);
    }
    for (int32_t i = 0; i < count; ++i) gains[i] = gainFromLog(gains[i]);
}
