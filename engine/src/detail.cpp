// Detail plane: base, detail and local deviation of the log-luminance.
#include "detail.h"

#include <math.h>

#include "context.h"
#include "simd.h"

namespace {

const float kNearOne = 0.999999f;  // 0.99999899 in single precision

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
// and detailOf.
double baseDetailRowFused(const float* l, float* g, float* lsBelow, float* sq, uint32_t n,
                          bool hasBelow, float a, float b, DetailWeights w, float c0) {
    const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b);
    RowSum acc;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 ls = _mm_loadu_ps(g + i);
        if (hasBelow) ls = _mm_add_ps(_mm_mul_ps(va, _mm_loadu_ps(lsBelow + i)), _mm_mul_ps(vb, ls));
        _mm_storeu_ps(lsBelow + i, ls);
        __m128 D = detailOf(ls, _mm_loadu_ps(l + i), w, c0);
        __m128 D2 = _mm_mul_ps(D, D);
        _mm_storeu_ps(g + i, D);
        _mm_storeu_ps(sq + i, D2);
        acc.add(D2);
    }
    acc.endBlocks();
    for (; i < n; ++i) {
        float ls = hasBelow ? a * lsBelow[i] + b * g[i] : g[i];
        lsBelow[i] = ls;
        float D = detailOf(ls, l[i], w, c0);
        g[i] = D;
        sq[i] = D * D;
        acc.add(sq[i]);
    }
    return acc.sum();
}

// ---- row groups of the fused streams ---------------------------------------
//
// A group of 4Q rows goes through its row passes and its column step in two
// sweeps, lanes over rows as in smoothRowGroups: forward, the group's input
// comes in (from a source that may compute it), is transposed once, summed
// and smoothed, and waits in a scratch buffer with the four rows of a quad
// interleaved; backward, the scratch is smoothed, transposed back once and
// takes the column step across the group's rows in registers before it is
// stored. The per-plane copy, column-step sweep and half of the transposes
// of the plain order go away; the arithmetic is the same. Measured (30 MP,
// one core): stream (1) went from 30 to 20 ms, stream (2) from 46 to 36 ms.
// Groups of sixteen rows were slower (registers run out), and streaming
// stores of the final rows cost 25 % more over all three streams, since
// each next stream starts on the rows still in cache.

// Sums of the four lanes of a quad in double, one column after the other:
// lanes 0 and 1 in lo, 2 and 3 in hi.
struct LaneSums {
    __m128d lo = _mm_setzero_pd(), hi = _mm_setzero_pd();
    void add(__m128 v) {
        lo = _mm_add_pd(lo, _mm_cvtps_pd(v));
        hi = _mm_add_pd(hi, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
    }
    void store(double* out) const {
        _mm_storeu_pd(out, lo);
        _mm_storeu_pd(out + 2, hi);
    }
};

// Forward sweep. src.block(j, v) gives v[k] = the group's row k at columns
// j .. j+3, src.column(i, v) v[k] = row k at column i. Leaves the forward
// values of quad q, column i at scratch[(q n + i) 4 ...] and the sum of each
// row's input in sums[k].
template <int Q, class Source>
void groupForward(Source& src, uint32_t n, float a, float b, float* scratch, double* sums) {
    const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b);
    __m128 y[Q] = {};
    LaneSums acc[Q];
    const uint32_t body = n & ~3u;
    for (uint32_t j = 0; j < body; j += 4) {
        __m128 v[4 * Q];
        src.block(j, v);
        for (int q = 0; q < Q; ++q) {
            __m128* c = v + 4 * q;
            _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
            float* out = scratch + (size_t(q) * n + j) * 4;
            for (int m = 0; m < 4; ++m) {
                acc[q].add(c[m]);
                y[q] = j + m == 0 ? c[0] : _mm_add_ps(_mm_mul_ps(va, y[q]), _mm_mul_ps(vb, c[m]));
                _mm_store_ps(out + 4 * m, y[q]);
            }
        }
    }
    for (uint32_t i = body; i < n; ++i) {
        alignas(16) float v[4 * Q];
        src.column(i, v);
        for (int q = 0; q < Q; ++q) {
            __m128 x = _mm_load_ps(v + 4 * q);
            acc[q].add(x);
            y[q] = i == 0 ? x : _mm_add_ps(_mm_mul_ps(va, y[q]), _mm_mul_ps(vb, x));
            _mm_store_ps(scratch + (size_t(q) * n + i) * 4, y[q]);
        }
    }
    for (int q = 0; q < Q; ++q) acc[q].store(sums + 4 * q);
}

// Backward sweep and the column step. rows[k] are the group's rows from the
// top; Down runs the column step from row 0 to the last row against `edge`
// (the final row above, or none), otherwise from the last row up against
// the final row below.
template <int Q, bool Down>
void groupBackward(float* const* rows, const float* edge, uint32_t n, float a, float b,
                   const float* scratch) {
    const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b);
    const int R = 4 * Q;
    __m128 y[Q] = {};
    const uint32_t body = n & ~3u;
    // Columns past the last block, from the right; the last column keeps its
    // forward value.
    for (uint32_t i = n; i-- > body;) {
        alignas(16) float v[4 * Q];
        for (int q = 0; q < Q; ++q) {
            __m128 x = _mm_load_ps(scratch + (size_t(q) * n + i) * 4);
            y[q] = i == n - 1 ? x : _mm_add_ps(_mm_mul_ps(va, y[q]), _mm_mul_ps(vb, x));
            _mm_store_ps(v + 4 * q, y[q]);
        }
        float prev = edge ? edge[i] : 0.0f;
        for (int s = 0; s < R; ++s) {
            int k = Down ? s : R - 1 - s;
            float cur = v[k];
            if (s > 0 || edge) cur = a * prev + b * cur;
            rows[k][i] = cur;
            prev = cur;
        }
    }
    for (uint32_t j = body; j >= 4;) {
        j -= 4;
        __m128 r[4 * Q];
        for (int q = 0; q < Q; ++q) {
            const float* in = scratch + (size_t(q) * n + j) * 4;
            __m128* c = r + 4 * q;
            for (int m = 3; m >= 0; --m) {
                __m128 x = _mm_load_ps(in + 4 * m);
                y[q] = j + m == n - 1 ? x : _mm_add_ps(_mm_mul_ps(va, y[q]), _mm_mul_ps(vb, x));
                c[m] = y[q];
            }
            _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
        }
        __m128 prev = edge ? _mm_loadu_ps(edge + j) : _mm_setzero_ps();
        for (int s = 0; s < R; ++s) {
            int k = Down ? s : R - 1 - s;
            if (s > 0 || edge) r[k] = _mm_add_ps(_mm_mul_ps(va, prev), _mm_mul_ps(vb, r[k]));
            _mm_storeu_ps(rows[k] + j, r[k]);
            prev = r[k];
        }
    }
}

// Stream (1)'s source: the rows of L as they are.
template <int Q>
struct LogSource {
    const float* const* l;
    void block(uint32_t j, __m128* v) const {
        for (int k = 0; k < 4 * Q; ++k) v[k] = _mm_loadu_ps(l[k] + j);
    }
    void column(uint32_t i, float* v) const {
        for (int k = 0; k < 4 * Q; ++k) v[k] = l[k][i];
    }
};

// Stream (2)'s source: the bottom-up step of Ls from the last row of the
// group up (against lsBelow, the final Ls of the row below, when there is
// one), D = L - B into the gain rows, and D^2 as the input of the row passes;
// lsBelow then holds the group's top row. The arithmetic of
// baseDetailRowFused.
template <int Q>
struct DetailSource {
    const float* const* l;
    float* const* g;
    float* lsBelow;
    bool hasBelow;
    float a, b, c0;
    DetailWeights w;
    void block(uint32_t j, __m128* v) const {
        const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b);
        const DetailWeights wt = w;  // in registers: the row stores cannot reach a local
        __m128 below = _mm_loadu_ps(lsBelow + j);
        for (int k = 4 * Q - 1; k >= 0; --k) {
            __m128 ls = _mm_loadu_ps(g[k] + j);
            if (hasBelow || k < 4 * Q - 1) ls = _mm_add_ps(_mm_mul_ps(va, below), _mm_mul_ps(vb, ls));
            below = ls;
            __m128 D = detailOf(ls, _mm_loadu_ps(l[k] + j), wt, c0);
            _mm_storeu_ps(g[k] + j, D);
            v[k] = _mm_mul_ps(D, D);
        }
        _mm_storeu_ps(lsBelow + j, below);
    }
    void column(uint32_t i, float* v) const {
        float below = lsBelow[i];
        for (int k = 4 * Q - 1; k >= 0; --k) {
            float ls = g[k][i];
            if (hasBelow || k < 4 * Q - 1) ls = a * below + b * ls;
            below = ls;
            float D = detailOf(ls, l[k][i], w, c0);
            g[k][i] = D;
            v[k] = D * D;
        }
        lsBelow[i] = below;
    }
};

// 16-byte aligned start inside a row buffer.
inline float* aligned16(float* p) {
    return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(p) + 15) & ~uintptr_t(15));
}

}  // namespace

// S in place of Vd.
void deviationRow(float* vd, const float* d, uint32_t n, DetailWeights w, float vsg) {
    simd::mapRow(vd, n, [&](auto Vd, auto D) { return deviationOf(Vd, D, w, vsg); }, vd, d);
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

// t^1.24 as exp(1.24 ln t), inline: t is in [0.7, 0.999999], so ln t is
// in [-0.357, -1e-6] (t positive and normal, as the short log wants) and the
// exponent's argument small, where exp needs neither clamp nor branch. Kept
// within 4 units in the last place of powf over the whole range (tested).
namespace {
SIMD_INLINE __m128 boostPow(__m128 t) {
    return simd::expPolyNormal(_mm_mul_ps(simd::logPolyPositive(t), _mm_set1_ps(1.24f)));
}
}  // namespace

__m128 boostPower4(__m128 t) { return boostPow(t); }

namespace {

// The constants of the four-wide kernel, set up once a row.
struct KernelConstants {
    __m128 nearOne = _mm_set1_ps(kNearOne), hi = _mm_set1_ps(1.4f);
    __m128 slope = _mm_set1_ps(-0.75f), lo = _mm_set1_ps(0.7f);
    __m128 two = _mm_set1_ps(2.0f);
    __m128 q16 = _mm_set1_ps(0.0625f), signBit = _mm_set1_ps(-0.0f);
    __m128 four = _mm_set1_ps(4.0f), minusFour = _mm_set1_ps(-4.0f);
    __m128 zero = _mm_setzero_ps(), expLimit = _mm_set1_ps(88.0f);
    __m128 pNearOne = boostPow(nearOne);

    // True unless all four S are at most 0.999999 (and exp(L) is finite):
    // there z is 0 and t is 0.999999, so p is the constant pNearOne.
    bool needsBoost(__m128 S, __m128 L) const {
        return _mm_movemask_ps(_mm_or_ps(_mm_cmpgt_ps(S, nearOne), _mm_cmpnlt_ps(L, expLimit)));
    }
    __m128 boostBase(__m128 S, __m128 L) const {
        __m128 z = _mm_mul_ps(_mm_sub_ps(_mm_min_ps(_mm_max_ps(S, nearOne), hi), nearOne), slope);
        __m128 t = _mm_add_ps(_mm_mul_ps(z, simd::expPoly(L)), nearOne);
        return _mm_min_ps(_mm_max_ps(t, lo), nearOne);
    }
    // p = t^1.24, the constant where all four t are 0.999999.
    __m128 boost(__m128 t) const {
        return _mm_movemask_ps(_mm_cmpneq_ps(t, nearOne)) ? boostPow(t) : pNearOne;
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
// scalar kernel takes 14.5 ns. With exp and the power inline instead of the
// library's calls, 3.9 against 5.4 ns (bench DetailKernelBoosted).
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

// `ways` histograms of kDetailBins words each (4 or 1): lane k of a block
// of four goes to histogram k mod ways, so runs of equal bins in a smooth
// image do not wait on one counter. Measured: the whole stage on 12 MP went
// from 141 to 100 ms against one counter per bin and scalar bins.
struct SpreadBins {
    HistogramWord* lane[4];
    SpreadBins(HistogramWord* bins, uint32_t ways) {
        for (uint32_t k = 0; k < 4; ++k) lane[k] = bins + (ways > 1 ? k * kDetailBins : 0);
    }
};

// Adds four G with the clamp of detailBin. Clamped says G is already within
// [-4, 4], as the kernel leaves it, so only the top needs its clamp.
template <bool Clamped = false>
inline void countFour(__m128 G, const SpreadBins& bins) {
    __m128 f = _mm_mul_ps(_mm_add_ps(G, _mm_set1_ps(4.0f)), _mm_set1_ps(125.0f));
    // max first: it turns a NaN into 0.
    if (!Clamped) f = _mm_max_ps(f, _mm_setzero_ps());
    f = _mm_min_ps(f, _mm_set1_ps(999.0f));
    alignas(16) uint32_t j[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(j), _mm_cvttps_epi32(f));
    ++bins.lane[0][j[0]];
    ++bins.lane[1][j[1]];
    ++bins.lane[2][j[2]];
    ++bins.lane[3][j[3]];
}

void countRowSpread(const float* g, uint32_t n, HistogramWord* bins, uint32_t ways) {
    const SpreadBins spread(bins, ways);
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) countFour(_mm_loadu_ps(g + i), spread);
    for (; i < n; ++i) ++bins[detailBin(g[i])];
}

// One row of the top-down stream in one sweep: the top-down step of the row
// below (`next`, none for the last row) against this row's final Vd, then S
// in place of Vd, G in place of D and the histogram. Replaces a column step,
// deviationRow, detailRowKernel and a count, each a sweep of its own (about
// as fast: the stream is bound by its arithmetic, not by these sweeps).
void finishDetailRow(const float* l, float* g, float* s, float* next, uint32_t n, float a,
                     float b, DetailWeights w, float vsg, HistogramWord* bins,
                     uint32_t ways) {
    const KernelConstants k;
    const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b);
    const SpreadBins spread(bins, ways);
    const uint32_t body = n & ~3u;
    auto block = [&](uint32_t i, __m128& S, __m128& L, __m128& D) {
        __m128 vd = _mm_loadu_ps(s + i);
        if (next)
            _mm_storeu_ps(next + i, _mm_add_ps(_mm_mul_ps(va, vd), _mm_mul_ps(vb, _mm_loadu_ps(next + i))));
        D = _mm_loadu_ps(g + i);
        S = deviationOf(vd, D, w, vsg);
        _mm_storeu_ps(s + i, S);
        L = _mm_loadu_ps(l + i);
    };
    auto done = [&](uint32_t i, __m128 G) {
        _mm_storeu_ps(g + i, G);
        countFour<true>(G, spread);
    };
    kernelBody(k, body, block, done);
    for (uint32_t i = body; i < n; ++i) {
        if (next) next[i] = a * s[i] + b * next[i];
        s[i] = deviationOf(s[i], g[i], w, vsg);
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

void clearDetailHistogram(HistogramWord* bins) {
    for (uint32_t j = 0; j < kDetailBins; ++j) bins[j] = 0;
}

void countDetailRow(const float* g, uint32_t n, HistogramWord* bins) {
    countRowSpread(g, n, bins, 1);
}

float detailLevelFromHistogram(const HistogramWord* bins, uint32_t width, uint32_t height) {
    float needed = (float(height) * float(width)) * 0.0009999871f;
    if (needed < 1.0f) needed = 1.0f;
    float sum = 0.0f;
    int32_t k = kDetailBins - 1;
    for (; k > 0; --k) {
        sum += float(bins[k]);
        if (sum >= needed) break;
    }
    // k reaches 0 only when the count got there; bin 0 then ends the scan.
    return float(k - 1) * 0.008f - 4.0f;
}

// ---- the fused stage -------------------------------------------------------

namespace {

// The planes of the three streams, at the analysed size, and where their
// groups of rows wait. Rows go in groups of eight or four where the row
// buffer holds the final Ls of a row (stream 2) and the scratch of eight
// rows; the rest, and all rows where it does not, one at a time in place.
struct DetailStreams {
    const PlaneDesc& analysis;
    const PlaneDesc& gain;
    const PlaneDesc& deviation;
    float* lsBelow;
    float* scratch;
    bool grouped;

    DetailStreams(const PlaneDesc& l, const PlaneDesc& g, const PlaneDesc& d,
                  const PlaneDesc& rowBuffer)
        : analysis(l), gain(g), deviation(d), lsBelow(rowBuffer.data),
          scratch(aligned16(rowBuffer.data + l.width)),
          grouped(rowBuffer.width >= 9 * uint64_t(l.width) + 4) {}
    uint32_t groupRows(uint32_t left) const {
        return !grouped ? 1 : left >= 8 ? 8 : left >= 4 ? 4 : 1;
    }
};

// Stream (1), one group of 4Q rows from y0: L forward and backward with the
// top-down step against the row above; each row's mean joins meanSum.
template <int Q>
void smoothLogGroup(const DetailStreams& p, uint32_t y0, float a, float b, double& meanSum) {
    const uint32_t w = p.analysis.width;
    const float* l[4 * Q];
    float* g[4 * Q];
    for (int k = 0; k < 4 * Q; ++k) {
        l[k] = rowOf(p.analysis, y0 + k);
        g[k] = rowOf(p.gain, y0 + k);
    }
    LogSource<Q> src{l};
    double sums[4 * Q];
    groupForward<Q>(src, w, a, b, p.scratch, sums);
    for (int k = 0; k < 4 * Q; ++k) meanSum += sums[k] / double(w);
    groupBackward<Q, true>(g, y0 > 0 ? rowOf(p.gain, y0 - 1) : nullptr, w, a, b, p.scratch);
}

// Stream (1): the rows of L smoothed with their top-down column step into the
// gain plane; returns the mean of L.
double smoothLogStream(const DetailStreams& p, float a, float b) {
    const uint32_t w = p.analysis.width, h = p.analysis.height;
    double meanSum = 0.0;
    for (uint32_t y = 0; y < h;) {
        uint32_t count = p.groupRows(h - y);
        if (count == 8) {
            smoothLogGroup<2>(p, y, a, b, meanSum);
        } else if (count == 4) {
            smoothLogGroup<1>(p, y, a, b, meanSum);
        } else {
            float* g = rowOf(p.gain, y);
            meanSum += copyRowSum(rowOf(p.analysis, y), g, w) / double(w);
            smoothRow(g, w, a, b);
            if (y > 0) columnStep(rowOf(p.gain, y - 1), g, w, a, b);
        }
        y += count;
    }
    return meanSum / double(h);
}

// The coefficients of stream (2): the bottom-up step of Ls (m) and the
// smoothing of D^2 (v).
struct BaseDetailCoefficients {
    float am, bm, av, bv;
    DetailWeights w;
    float c0;
};

// Stream (2), one group of 4Q rows from top: the bottom-up step of Ls, base
// and detail, then D^2 forward and backward with its bottom-up step against
// the row below; each row's mean of D^2 joins varSum, from the bottom row up.
template <int Q>
void baseDetailGroup(const DetailStreams& p, uint32_t top, const BaseDetailCoefficients& c,
                     double& varSum) {
    const uint32_t w = p.analysis.width, h = p.analysis.height;
    const float* l[4 * Q];
    float* g[4 * Q];
    float* d[4 * Q];
    for (int k = 0; k < 4 * Q; ++k) {
        l[k] = rowOf(p.analysis, top + k);
        g[k] = rowOf(p.gain, top + k);
        d[k] = rowOf(p.deviation, top + k);
    }
    const bool hasBelow = top + 4 * Q < h;
    DetailSource<Q> src{l, g, p.lsBelow, hasBelow, c.am, c.bm, c.c0, c.w};
    double sums[4 * Q];
    groupForward<Q>(src, w, c.av, c.bv, p.scratch, sums);
    for (int k = 4 * Q; k-- > 0;) varSum += sums[k] / double(w);
    groupBackward<Q, false>(d, hasBelow ? rowOf(p.deviation, top + 4 * Q) : nullptr, w, c.av, c.bv,
                            p.scratch);
}

// Stream (2), bottom-up: D in the gain plane, D^2 smoothed with its bottom-up
// column step in the deviation plane; returns the mean of D^2. The final Ls
// of the row below is kept in the row buffer because D overwrites it in the
// gain plane.
double baseDetailStream(const DetailStreams& p, const BaseDetailCoefficients& c) {
    const uint32_t w = p.analysis.width, h = p.analysis.height;
    double varSum = 0.0;
    for (uint32_t done = 0; done < h;) {  // rows finished, counted from the bottom
        uint32_t count = p.groupRows(h - done);
        uint32_t top = h - done - count;
        if (count == 8) {
            baseDetailGroup<2>(p, top, c, varSum);
        } else if (count == 4) {
            baseDetailGroup<1>(p, top, c, varSum);
        } else {
            float* d = rowOf(p.deviation, top);
            varSum += baseDetailRowFused(rowOf(p.analysis, top), rowOf(p.gain, top), p.lsBelow, d,
                                         w, top + 1 < h, c.am, c.bm, c.w, c.c0) /
                      double(w);
            smoothRow(d, w, c.av, c.bv);
            if (top + 1 < h) columnStep(rowOf(p.deviation, top + 1), d, w, c.av, c.bv);
        }
        done += count;
    }
    return varSum / double(h);
}

// Stream (3), top-down: row y becomes S and G, and the row below takes its
// top-down step from row y's final value before S replaces it. Four
// histograms where the row buffer holds them, summed at the end; returns the
// detail level.
float finishDetailStream(const DetailStreams& p, const PlaneDesc& rowBuffer, float a, float b,
                         const DetailWeights& wt, float vsg) {
    const uint32_t w = p.analysis.width, h = p.analysis.height;
    HistogramWord* bins = detailHistogram(rowBuffer.data);
    const uint32_t ways = rowBuffer.width >= 4 * kDetailBins ? 4 : 1;
    for (uint32_t k = 0; k < ways; ++k) clearDetailHistogram(bins + k * kDetailBins);
    for (uint32_t y = 0; y < h; ++y)
        finishDetailRow(rowOf(p.analysis, y), rowOf(p.gain, y), rowOf(p.deviation, y),
                        y + 1 < h ? rowOf(p.deviation, y + 1) : nullptr, w, a, b, wt, vsg, bins,
                        ways);
    for (uint32_t k = 1; k < ways; ++k)
        for (uint32_t j = 0; j < kDetailBins; ++j) bins[j] += bins[k * kDetailBins + j];
    return detailLevelFromHistogram(bins, w, h);
}

}  // namespace

// Three streams over the planes, each equal to the whole-plane order of the
// steps.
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
    const DetailStreams streams(analysis, gain, deviation, rowBuffer);

    // (1) The smoothed log-luminance Ls, and the mean of L.
    const float c0 = globalTerm(smoothLogStream(streams, am, bm), wt);
    // (2) The detail D and its smoothed square Vd, and the mean of D^2.
    const float vsg = globalTerm(baseDetailStream(streams, {am, bm, av, bv, wt, c0}), wt);
    // (3) The local deviation S, the compressed detail G and its level.
    return finishDetailStream(streams, rowBuffer, av, bv, wt, vsg);
}
