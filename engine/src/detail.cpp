// Detail plane: base, detail and local deviation of the log-luminance.
#include "detail.h"

#include <math.h>

#include "context.h"
#include "simd.h"

namespace {

typedef uint32_t __attribute__((may_alias)) AliasU32;

inline float* rowOf(const PlaneDesc& p, uint32_t y) { return p.data + size_t(y) * p.stride; }

const float kNearOne = 0.999999f;  // 0.99999899 in single precision
const uint32_t kGroup = 8;         // rows whose row passes run side by side

// ---- row kernels -----------------------------------------------------------

// Forward then backward recursion along one row, in place.
void smoothRow(float* row, uint32_t n, float a, float b) {
    float y = row[0];
    for (uint32_t i = 1; i < n; ++i) {
        y = a * y + b * row[i];
        row[i] = y;
    }
    for (uint32_t i = n - 1; i-- > 0;) {
        y = a * y + b * row[i];
        row[i] = y;
    }
}

// Four rows at a time, one row in each lane: the recursion is serial along a
// row, so lanes over rows keep the SSE unit busy. Samples go through 4 x 4
// transposes, so each row is still read and written in runs of four.
struct RowQuad {
    float* rows[4];
    __m128 a, b, y;

    __m128 step(__m128 x) { return y = _mm_add_ps(_mm_mul_ps(a, y), _mm_mul_ps(b, x)); }
    void column(uint32_t i) {
        float t[4];
        _mm_storeu_ps(t, step(_mm_setr_ps(rows[0][i], rows[1][i], rows[2][i], rows[3][i])));
        for (int k = 0; k < 4; ++k) rows[k][i] = t[k];
    }
    // Columns j .. j+3, forward or backward.
    void block(uint32_t j, bool forward) {
        __m128 c[4];
        for (int k = 0; k < 4; ++k) c[k] = _mm_loadu_ps(rows[k] + j);
        _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
        for (int k = 0; k < 4; ++k) {
            int m = forward ? k : 3 - k;
            c[m] = step(c[m]);
        }
        _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
        for (int k = 0; k < 4; ++k) _mm_storeu_ps(rows[k] + j, c[k]);
    }
};

// Q groups of four rows side by side: their recursions are independent, so
// the processor overlaps them where one group would wait on each step.
// Measured (smoothPlaneRecursive of a 6000 x 64 plane, rows and both column
// passes, one core): 1.3 ns a sample with one group, 0.74 ns with two.
template <int Q>
void smoothRowGroups(float* const* rows, uint32_t n, float a, float b) {
    RowQuad q[Q];
    for (int j = 0; j < Q; ++j) {
        float* const* r = rows + 4 * j;
        q[j] = RowQuad{{r[0], r[1], r[2], r[3]}, _mm_set1_ps(a), _mm_set1_ps(b),
                       _mm_setr_ps(r[0][0], r[1][0], r[2][0], r[3][0])};
    }
    uint32_t i = 1;
    for (; i < n && (i & 3u); ++i)
        for (int j = 0; j < Q; ++j) q[j].column(i);
    for (; i + 4 <= n; i += 4)
        for (int j = 0; j < Q; ++j) q[j].block(i, true);
    for (; i < n; ++i)
        for (int j = 0; j < Q; ++j) q[j].column(i);
    // Backward from n - 2; the last sample keeps its forward value.
    i = n - 1;
    while (i > 0 && (i & 3u)) {
        --i;
        for (int j = 0; j < Q; ++j) q[j].column(i);
    }
    for (; i >= 4; i -= 4)
        for (int j = 0; j < Q; ++j) q[j].block(i - 4, false);
}

// One step of a column pass: cur := a * prev + b * cur.
void columnStep(const float* prev, float* cur, uint32_t n, float a, float b) {
    const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b);
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 p = _mm_loadu_ps(prev + i), c = _mm_loadu_ps(cur + i);
        _mm_storeu_ps(cur + i, _mm_add_ps(_mm_mul_ps(va, p), _mm_mul_ps(vb, c)));
    }
    for (; i < n; ++i) cur[i] = a * prev[i] + b * cur[i];
}

// The row passes of rows y0 .. y0+count-1 of a plane, eight or four rows at
// a time.
void smoothRowRange(const PlaneDesc& p, uint32_t y0, uint32_t count, float a, float b) {
    uint32_t n = p.width;
    uint32_t k = 0;
    float* rows[8];
    for (; k + 8 <= count; k += 8) {
        for (int j = 0; j < 8; ++j) rows[j] = rowOf(p, y0 + k + j);
        smoothRowGroups<2>(rows, n, a, b);
    }
    for (; k + 4 <= count; k += 4) {
        for (int j = 0; j < 4; ++j) rows[j] = rowOf(p, y0 + k + j);
        smoothRowGroups<1>(rows, n, a, b);
    }
    for (; k < count; ++k) smoothRow(rowOf(p, y0 + k), n, a, b);
}

// Sum of a row in double precision, in four running partial sums (two SSE2
// double pairs) over the blocks of four, then the tail: a single chain of
// dependent additions would cost more than the rest of its pass.
class RowSum {
public:
    void add(__m128 v) {
        lo_ = _mm_add_pd(lo_, _mm_cvtps_pd(v));
        hi_ = _mm_add_pd(hi_, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
    }
    // After the last block; then the tail one sample at a time.
    void endBlocks() {
        double t[2];
        _mm_storeu_pd(t, _mm_add_pd(lo_, hi_));
        sum_ = t[0] + t[1];
    }
    void add(float v) { sum_ += v; }
    double sum() const { return sum_; }

private:
    __m128d lo_ = _mm_setzero_pd(), hi_ = _mm_setzero_pd();
    double sum_ = 0.0;
};

double rowSum(const float* row, uint32_t n) {
    RowSum acc;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) acc.add(_mm_loadu_ps(row + i));
    acc.endBlocks();
    for (; i < n; ++i) acc.add(row[i]);
    return acc.sum();
}

// Copies a row of L into the gain plane and returns its sum (one sweep).
double copyRowSum(const float* l, float* g, uint32_t n) {
    RowSum acc;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 v = _mm_loadu_ps(l + i);
        _mm_storeu_ps(g + i, v);
        acc.add(v);
    }
    acc.endBlocks();
    for (; i < n; ++i) {
        g[i] = l[i];
        acc.add(l[i]);
    }
    return acc.sum();
}

// One bottom-up row of the fused stage in one sweep: the bottom-up step of
// Ls against the row below (none for the last row), that final Ls kept for
// the next row up, then D = L - B into the gain row and D^2 into the
// deviation row; returns the sum of D^2. The same arithmetic as columnStep
// and baseDetailRow.
double baseDetailRowFused(const float* l, float* g, float* lsBelow, float* sq, uint32_t n,
                          bool hasBelow, float a, float b, const DetailWeights& w, float c0) {
    const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b);
    const __m128 v1 = _mm_set1_ps(w.c1), v2 = _mm_set1_ps(w.c2), v0 = _mm_set1_ps(c0);
    RowSum acc;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 ls = _mm_loadu_ps(g + i);
        if (hasBelow) ls = _mm_add_ps(_mm_mul_ps(va, _mm_loadu_ps(lsBelow + i)), _mm_mul_ps(vb, ls));
        _mm_storeu_ps(lsBelow + i, ls);
        __m128 L = _mm_loadu_ps(l + i);
        __m128 D = _mm_sub_ps(L, _mm_add_ps(_mm_add_ps(_mm_mul_ps(ls, v1), v0), _mm_mul_ps(L, v2)));
        __m128 D2 = _mm_mul_ps(D, D);
        _mm_storeu_ps(g + i, D);
        _mm_storeu_ps(sq + i, D2);
        acc.add(D2);
    }
    acc.endBlocks();
    for (; i < n; ++i) {
        float ls = hasBelow ? a * lsBelow[i] + b * g[i] : g[i];
        lsBelow[i] = ls;
        float D = l[i] - (ls * w.c1 + c0 + l[i] * w.c2);
        g[i] = D;
        sq[i] = D * D;
        acc.add(sq[i]);
    }
    return acc.sum();
}

}  // namespace

// S = sqrt(c1 * Vd + vsg + c2 * D^2) in place of Vd.
void deviationRow(float* vd, const float* d, uint32_t n, const DetailWeights& w, float vsg) {
    const __m128 v1 = _mm_set1_ps(w.c1), v2 = _mm_set1_ps(w.c2), vv = _mm_set1_ps(vsg);
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 D = _mm_loadu_ps(d + i);
        __m128 x = _mm_add_ps(_mm_add_ps(_mm_mul_ps(v1, _mm_loadu_ps(vd + i)), vv),
                              _mm_mul_ps(v2, _mm_mul_ps(D, D)));
        _mm_storeu_ps(vd + i, simd::sqrt4(x));
    }
    for (; i < n; ++i) vd[i] = sqrtf(w.c1 * vd[i] + vsg + w.c2 * (d[i] * d[i]));
}

namespace {

// Bin of one G: clamped before the conversion, so neither a NaN nor an
// out-of-range value can index outside the histogram.
inline uint32_t detailBin(float g) {
    float f = (g + 4.0f) * 125.0f;
    if (!(f >= 0.0f)) f = 0.0f;
    if (f > 999.0f) f = 999.0f;
    return uint32_t(int32_t(f));
}

// G of one sample from d; a NaN (0/0 where S = 0) gives 0 and the value is
// kept within [-4, 4], which only a surround weight of 1.0 can leave.
inline float compressDetail(float d) {
    float sgn = d > 0.0f ? 1.0f : -1.0f;
    float g = d - ((0.25f * d * 0.25f) * sgn * d);
    if (g != g) return 0.0f;
    if (g < -4.0f) return -4.0f;
    if (g > 4.0f) return 4.0f;
    return g;
}

}  // namespace

// ---- building blocks -------------------------------------------------------

float smoothingCoefficient(uint32_t width, uint32_t height, float scale) {
    uint32_t sum = width + height;
    float n = float(sum) * 0.25f * scale;
    double q = log(2.0) / double(n);
    float e = float(exp(q));
    return 1.0f / e;
}

void smoothPlaneRecursive(PlaneDesc& plane, float a, ColumnOrder order) {
    const float b = 1.0f - a;
    const uint32_t w = plane.width, h = plane.height;
    smoothRowRange(plane, 0, h, a, b);
    bool topDownFirst = order == ColumnOrder::TopDownThenBottomUp;
    for (int pass = 0; pass < 2; ++pass) {
        bool topDown = (pass == 0) == topDownFirst;
        if (topDown) {
            for (uint32_t r = 1; r < h; ++r) columnStep(rowOf(plane, r - 1), rowOf(plane, r), w, a, b);
        } else {
            for (uint32_t r = h - 1; r-- > 0;)
                columnStep(rowOf(plane, r + 1), rowOf(plane, r), w, a, b);
        }
    }
}

double planeMean(const PlaneDesc& plane) {
    double total = 0.0;
    for (uint32_t y = 0; y < plane.height; ++y)
        total += rowSum(rowOf(plane, y), plane.width) / double(plane.width);
    return total / double(plane.height);
}

DetailWeights detailWeights(const ParamTable& params) {
    const float gw = params.globalWeight.value, sw = params.surroundWeight.value;
    DetailWeights w;
    w.c1 = (1.0f - gw) * sw;
    w.c2 = 1.0f - sw;
    w.sg = sw * gw;
    return w;
}

float globalTerm(double mean, const DetailWeights& weights) {
    return float(mean * double(weights.sg));
}

void detailRowKernelScalar(const float* l, const float* d, const float* s, float* g,
                           uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        float S = s[i];
        float clamped = S > kNearOne ? S : kNearOne;
        if (clamped > 1.4f) clamped = 1.4f;
        float z = (clamped - kNearOne) * -0.75f;
        float t = z * expf(l[i]) + kNearOne;
        if (t < 0.7f) t = 0.7f;
        if (t > kNearOne) t = kNearOne;
        float p = powf(t, 1.24f);
        g[i] = compressDetail(d[i] / (p * S));
    }
}

namespace {

// The constants of the four-wide kernel, set up once a row.
struct KernelConstants {
    __m128 nearOne = _mm_set1_ps(kNearOne), hi = _mm_set1_ps(1.4f);
    __m128 slope = _mm_set1_ps(-0.75f), lo = _mm_set1_ps(0.7f);
    __m128 expo = _mm_set1_ps(1.24f), two = _mm_set1_ps(2.0f);
    __m128 q16 = _mm_set1_ps(0.0625f), signBit = _mm_set1_ps(-0.0f);
    __m128 four = _mm_set1_ps(4.0f), minusFour = _mm_set1_ps(-4.0f);
    __m128 zero = _mm_setzero_ps(), expLimit = _mm_set1_ps(88.0f);
    __m128 pNearOne = simd::pow4(nearOne, expo);

    // True unless all four S are at most 0.999999 (and exp(L) is finite):
    // there z is 0 and t is 0.999999, so p is the constant pNearOne.
    bool needsBoost(__m128 S, __m128 L) const {
        return _mm_movemask_ps(_mm_or_ps(_mm_cmpgt_ps(S, nearOne), _mm_cmpnlt_ps(L, expLimit)));
    }
    __m128 boostBase(__m128 S, __m128 L) const {
        __m128 z = _mm_mul_ps(_mm_sub_ps(_mm_min_ps(_mm_max_ps(S, nearOne), hi), nearOne), slope);
        __m128 t = _mm_add_ps(_mm_mul_ps(z, simd::exp4(L)), nearOne);
        return _mm_min_ps(_mm_max_ps(t, lo), nearOne);
    }
    // p = t^1.24, the constant where all four t are 0.999999.
    __m128 boost(__m128 t) const {
        return _mm_movemask_ps(_mm_cmpneq_ps(t, nearOne)) ? simd::pow4(t, expo) : pNearOne;
    }
    // d = D / (p S), G = d - sgn(d) d^2 / 16.
    __m128 compress(__m128 D, __m128 S, __m128 p) const {
        __m128 y = _mm_mul_ps(p, S);
        __m128 r = _mm_rcp_ps(y);
        __m128 dd = _mm_mul_ps(_mm_mul_ps(D, r), _mm_sub_ps(two, _mm_mul_ps(y, r)));
        // (0.25 d 0.25) sgn d as (d / 16) d with the sign flipped where sgn
        // is -1: the scalings by 0.25 and by sgn are exact, and where 0.25 d
        // would lose bits d^2 / 16 is 0 in both forms. Four operations fewer
        // a block; measured (30 MP, one core): the top-down stream went from
        // 83 to 74 ms.
        __m128 flip = _mm_andnot_ps(_mm_cmpgt_ps(dd, zero), signBit);
        __m128 sq = _mm_xor_ps(_mm_mul_ps(_mm_mul_ps(dd, q16), dd), flip);
        __m128 G = _mm_sub_ps(dd, sq);
        // NaN (0/0 where S = 0) to 0 first, then the clamp: min/max keep
        // the second operand on NaN, so the order matters.
        G = _mm_and_ps(G, _mm_cmpord_ps(G, G));
        return _mm_min_ps(_mm_max_ps(G, minusFour), four);
    }
};

// The body of a row, blocks of four, in chunks of 64 samples. block(i, S, L,
// D) loads (or computes) the three inputs of block i; a block whose p is the
// constant is finished at once by done(i, G). The blocks that need exp and
// pow wait to the end of the chunk and then go one step of the formula at a
// time: those exp and pow calls are independent of each other and overlap in
// the processor, where one chain of exp, pow and division per block would
// wait on each call in turn. Measured (4096 samples, S between 0.5 and 1.5,
// one core): 8.6 ns a sample as one chain per block, 5.1 ns in steps; the
// scalar kernel takes 14.5 ns.
template <class Block, class Done>
void kernelBody(const KernelConstants& k, uint32_t body, Block block, Done done) {
    __m128 pendS[16], pendL[16], pendD[16];
    uint32_t pendAt[16];
    for (uint32_t c = 0; c < body; c += 64) {
        const uint32_t end = body - c < 64 ? body : c + 64;
        uint32_t np = 0;
        for (uint32_t i = c; i < end; i += 4) {
            __m128 S, L, D;
            block(i, S, L, D);
            if (k.needsBoost(S, L)) {
                pendS[np] = S;
                pendL[np] = L;
                pendD[np] = D;
                pendAt[np++] = i;
            } else {
                done(i, k.compress(D, S, k.pNearOne));
            }
        }
        if (!np) continue;
        for (uint32_t j = 0; j < np; ++j) pendL[j] = k.boostBase(pendS[j], pendL[j]);
        for (uint32_t j = 0; j < np; ++j) pendL[j] = k.boost(pendL[j]);
        for (uint32_t j = 0; j < np; ++j) done(pendAt[j], k.compress(pendD[j], pendS[j], pendL[j]));
    }
}

// Adds four G to `ways` histograms of kDetailBins words each, lane k into
// histogram k mod ways (step is kDetailBins, or 0 for one histogram): runs
// of equal bins in a smooth image then do not wait on one counter. The bins
// have the clamp of detailBin. Measured: the whole stage on 12 MP went from
// 141 to 100 ms against one counter per bin and scalar bins.
inline void countFour(__m128 G, AliasU32* bins, uint32_t step) {
    __m128 f = _mm_mul_ps(_mm_add_ps(G, _mm_set1_ps(4.0f)), _mm_set1_ps(125.0f));
    // max first: it turns a NaN into 0.
    f = _mm_min_ps(_mm_max_ps(f, _mm_setzero_ps()), _mm_set1_ps(999.0f));
    alignas(16) int32_t j[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(j), _mm_cvttps_epi32(f));
    ++bins[j[0]];
    ++bins[step + j[1]];
    ++bins[2 * step + j[2]];
    ++bins[3 * step + j[3]];
}

void countRowSpread(const float* g, uint32_t n, AliasU32* bins, uint32_t ways) {
    const uint32_t step = ways > 1 ? kDetailBins : 0;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) countFour(_mm_loadu_ps(g + i), bins, step);
    for (; i < n; ++i) ++bins[detailBin(g[i])];
}

// One row of the top-down stream in one sweep: the top-down step of the row
// below (`next`, none for the last row) against this row's final Vd, then S
// in place of Vd, G in place of D and the histogram. Replaces a column step,
// deviationRow, detailRowKernel and a count, each a sweep of its own (about
// as fast: the stream is bound by its arithmetic, not by these sweeps).
void finishDetailRow(const float* l, float* g, float* s, float* next, uint32_t n, float a,
                     float b, const DetailWeights& w, float vsg, AliasU32* bins,
                     uint32_t ways) {
    const KernelConstants k;
    const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b);
    const __m128 v1 = _mm_set1_ps(w.c1), v2 = _mm_set1_ps(w.c2), vv = _mm_set1_ps(vsg);
    const uint32_t step = ways > 1 ? kDetailBins : 0;
    const uint32_t body = n & ~3u;
    auto block = [&](uint32_t i, __m128& S, __m128& L, __m128& D) {
        __m128 vd = _mm_loadu_ps(s + i);
        if (next)
            _mm_storeu_ps(next + i, _mm_add_ps(_mm_mul_ps(va, vd), _mm_mul_ps(vb, _mm_loadu_ps(next + i))));
        D = _mm_loadu_ps(g + i);
        S = simd::sqrt4(_mm_add_ps(_mm_add_ps(_mm_mul_ps(v1, vd), vv), _mm_mul_ps(v2, _mm_mul_ps(D, D))));
        _mm_storeu_ps(s + i, S);
        L = _mm_loadu_ps(l + i);
    };
    auto done = [&](uint32_t i, __m128 G) {
        _mm_storeu_ps(g + i, G);
        countFour(G, bins, step);
    };
    kernelBody(k, body, block, done);
    for (uint32_t i = body; i < n; ++i) {
        if (next) next[i] = a * s[i] + b * next[i];
        s[i] = sqrtf(w.c1 * s[i] + vsg + w.c2 * (g[i] * g[i]));
        detailRowKernelScalar(l + i, g + i, s + i, g + i, 1);
        ++bins[detailBin(g[i])];
    }
}

}  // namespace

void detailRowKernel(const float* l, const float* d, const float* s, float* g, uint32_t n) {
    const KernelConstants k;
    const uint32_t body = n & ~3u;
    kernelBody(
        k, body,
        [&](uint32_t i, __m128& S, __m128& L, __m128& D) {
            S = _mm_loadu_ps(s + i);
            L = _mm_loadu_ps(l + i);
            D = _mm_loadu_ps(d + i);
        },
        [&](uint32_t i, __m128 G) { _mm_storeu_ps(g + i, G); });
    detailRowKernelScalar(l + body, d + body, s + body, g + body, n - body);
}

void clearDetailHistogram(uint32_t* bins) {
    for (uint32_t j = 0; j < kDetailBins; ++j) bins[j] = 0;
}

void countDetailRow(const float* g, uint32_t n, uint32_t* bins) { countRowSpread(g, n, bins, 1); }

float detailLevelFromHistogram(const uint32_t* bins, uint32_t width, uint32_t height) {
    const AliasU32* b = bins;
    float needed = (float(height) * float(width)) * 0.0009999871f;
    if (needed < 1.0f) needed = 1.0f;
    float sum = 0.0f;
    int32_t k = kDetailBins - 1;
    for (; k > 0; --k) {
        sum += float(b[k]);
        if (sum >= needed) break;
    }
    // k reaches 0 only when the count got there; bin 0 then ends the scan.
    return float(k - 1) * 0.008f - 4.0f;
}

float computeDetailLevel(const PlaneDesc& g, PlaneDesc& rowBuffer) {
    uint32_t* bins = reinterpret_cast<AliasU32*>(rowBuffer.data);
    clearDetailHistogram(bins);
    for (uint32_t y = 0; y < g.height; ++y) countDetailRow(rowOf(g, y), g.width, bins);
    return detailLevelFromHistogram(bins, g.width, g.height);
}

// ---- the fused stage -------------------------------------------------------

// Three streams over the planes, each equal to the whole-plane order of the
// steps: (1) rows of L smoothed with their top-down column step; (2) bottom-up
// with the bottom-up step of Ls, base and detail, rows of D^2 smoothed and
// their bottom-up step; (3) top-down with the top-down step of D^2 and, one
// row behind, the deviation, the compressed detail and its histogram.
float computeDetailPlaneBasic(const PlaneDesc& analysis, PlaneDesc& gain,
                              PlaneDesc& deviationPlane, PlaneDesc& rowBuffer,
                              const ParamTable& params) {
    // A plane of one row (an image one pixel high) is processed, not refused:
    // its column passes have no second row and change nothing.
    const uint32_t w = analysis.width, h = analysis.height;
    // In preview mode the deviation plane keeps its largest layout; the row
    // passes must not run into the samples past this image's width.
    const PlaneDesc deviation = {w, h, 1, deviationPlane.stride, deviationPlane.data};
    const float am = smoothingCoefficient(w, h, params.meanScale.value), bm = 1.0f - am;
    const float av = smoothingCoefficient(w, h, params.varianceScale.value), bv = 1.0f - av;
    const DetailWeights wt = detailWeights(params);

    // (1) Copy L, rows forward and backward, top-down step; the mean of L.
    double meanSum = 0.0;
    for (uint32_t y0 = 0; y0 < h; y0 += kGroup) {
        uint32_t count = h - y0 < kGroup ? h - y0 : kGroup;
        for (uint32_t k = 0; k < count; ++k) {
            const float* l = rowOf(analysis, y0 + k);
            float* g = rowOf(gain, y0 + k);
            meanSum += copyRowSum(l, g, w) / double(w);
        }
        smoothRowRange(gain, y0, count, am, bm);
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t y = y0 + k;
            if (y > 0) columnStep(rowOf(gain, y - 1), rowOf(gain, y), w, am, bm);
        }
    }
    const float c0 = globalTerm(meanSum / double(h), wt);

    // (2) Bottom-up, a group of rows at a time. The final Ls of the row below is
    // kept in the row buffer because D overwrites it in the gain plane.
    float* lsBelow = rowBuffer.data;
    double varSum = 0.0;
    uint32_t done = 0;  // rows finished, counted from the bottom
    while (done < h) {
        uint32_t count = h - done < kGroup ? h - done : kGroup;
        uint32_t top = h - done - count;
        for (uint32_t k = count; k-- > 0;) {
            uint32_t y = top + k;
            varSum += baseDetailRowFused(rowOf(analysis, y), rowOf(gain, y), lsBelow,
                                         rowOf(deviation, y), w, y + 1 < h, am, bm, wt, c0) /
                      double(w);
        }
        smoothRowRange(deviation, top, count, av, bv);
        for (uint32_t k = count; k-- > 0;) {
            uint32_t y = top + k;
            if (y + 1 < h) columnStep(rowOf(deviation, y + 1), rowOf(deviation, y), w, av, bv);
        }
        done += count;
    }
    const float vsg = globalTerm(varSum / double(h), wt);

    // (3) Top-down: row y becomes S and G, and the row below takes its
    // top-down step from row y's final value before S replaces it.
    // Four histograms where the row buffer holds them, summed at the end.
    AliasU32* bins = reinterpret_cast<AliasU32*>(rowBuffer.data);
    const uint32_t ways = rowBuffer.width >= 4 * kDetailBins ? 4 : 1;
    for (uint32_t k = 0; k < ways; ++k) clearDetailHistogram(bins + k * kDetailBins);
    for (uint32_t y = 0; y < h; ++y)
        finishDetailRow(rowOf(analysis, y), rowOf(gain, y), rowOf(deviation, y),
                        y + 1 < h ? rowOf(deviation, y + 1) : nullptr, w, av, bv, wt, vsg, bins,
                        ways);
    for (uint32_t k = 1; k < ways; ++k)
        for (uint32_t j = 0; j < kDetailBins; ++j) bins[j] += bins[k * kDetailBins + j];
    return detailLevelFromHistogram(bins, w, h);
}
