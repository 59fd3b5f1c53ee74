// Detail plane: normalised, softly compressed local detail and its level.
//
// Besides the fused stage, this header offers its building blocks as plain
// whole-plane operations, for the edge-aware variant (which inserts passes
// between the steps) and for tests. The fused stage agrees with them.
#pragma once

#include <stdint.h>
#include <xmmintrin.h>

#include "simd.h"

struct PlaneDesc;
struct ParamTable;

float computeDetailPlaneBasic(const PlaneDesc& analysis, PlaneDesc& gain, PlaneDesc& deviation,
                              PlaneDesc& rowBuffer, const ParamTable& params);

// Words of the detail histogram at the start of the row buffer.
enum { kDetailBins = 1000 };
// The histogram's counters share the float row buffer's memory, so they are
// reached through a type that may alias it.
typedef uint32_t __attribute__((may_alias)) HistogramWord;
// The histogram words at the start of the row buffer's data.
inline HistogramWord* detailHistogram(float* rowBuffer) {
    return reinterpret_cast<HistogramWord*>(rowBuffer);
}

// a = 1 / float(exp(ln 2 / n)) with n = float(w + h) * 0.25 * scale: the
// coefficient of a recursive smoothing whose impulse halves after n samples.
float smoothingCoefficient(uint32_t width, uint32_t height, float scale);

// Order of the two column passes after the row passes.
enum class ColumnOrder { TopDownThenBottomUp, BottomUpThenTopDown };

// In-place separable recursive smoothing with coefficient a: each row forward
// then backward, then the columns in the given order. A plane one sample wide
// keeps its rows, a plane of one row keeps its columns.
void smoothPlaneRecursive(PlaneDesc& plane, float a, ColumnOrder order);

// Mean of a plane: each row summed in double and divided by the width, the row
// means summed in double and divided by the height.
double planeMean(const PlaneDesc& plane);

// The single-precision weights of the base and the deviation blends, from the
// surround and global weights: B = c1 * Ls + c0 + c2 * L with c0 = mean * sg.
struct DetailWeights {
    float c1;  // (1 - gw) * sw
    float c2;  // 1 - sw
    float sg;  // sw * gw
};
DetailWeights detailWeights(const ParamTable& params);

// The formulas of the detail stage once, for one sample or four. Row kernels
// take their DetailWeights by value: the row stores cannot alias that copy,
// so its weights stay in registers across a row.

// The base B = c1 * Ls + c0 + c2 * L.
template <class T>
SIMD_INLINE T baseOf(T Ls, T L, const DetailWeights& w, float c0) {
    return Ls * w.c1 + c0 + L * w.c2;
}
// The detail D = L - B.
template <class T>
SIMD_INLINE T detailOf(T Ls, T L, const DetailWeights& w, float c0) {
    return L - baseOf(Ls, L, w, c0);
}
// The local deviation S = sqrt(c1 * Vd + vsg + c2 * D^2), from the smoothed
// square Vd and the detail D.
template <class T>
SIMD_INLINE T deviationOf(T Vd, T D, const DetailWeights& w, float vsg) {
    return simd::sqrtv(w.c1 * Vd + vsg + w.c2 * (D * D));
}
// mean * (sw * gw) in double precision, then single.
float globalTerm(double mean, const DetailWeights& weights);
// Local deviation of one row: S = sqrt(c1 * Vd + vsg + c2 * D^2) in place
// of Vd, with vsg = globalTerm(mean of D^2).
void deviationRow(float* vd, const float* d, uint32_t n, DetailWeights w, float vsg);

// Normalised compressed detail of one row: from L, D and the local deviation
// S, writes G (g may alias d). A zero or non-finite quotient (S = 0 in a flat
// plane) gives G = 0, and G is kept within [-4, 4].
void detailRowKernel(const float* l, const float* d, const float* s, float* g, uint32_t n);
// The same, exact division and square roots, one sample at a time (the
// reference for the four-wide path and the tail of every row).
void detailRowKernelScalar(const float* l, const float* d, const float* s, float* g,
                           uint32_t n);

// t^1.24 for four t in [0.7, 0.999999], the boost factor of the four-wide
// kernel (ln and exp inline; within a few units in the last place of powf).
__m128 boostPower4(__m128 t);

// The histogram of G, filled row by row, and the level that the top 0.1% of
// the values reach.
void clearDetailHistogram(HistogramWord* bins);
void countDetailRow(const float* g, uint32_t n, HistogramWord* bins);
float detailLevelFromHistogram(const HistogramWord* bins, uint32_t width, uint32_t height);
