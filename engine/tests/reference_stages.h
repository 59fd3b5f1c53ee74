// Plain whole-plane renderings of the stages' formulas: the references that
// the fused and four-wide stages are held against.
#pragma once

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <vector>

#include "params.h"
#include "plane_buffer.h"
#include "resample.h"

// Plain renderings of the reduce and expand taps on lines and grids (rows of
// lines), the references of every stage that resamples.
namespace reference {

using Line = std::vector<float>;
// Halves a line with 1/4, 1/2, 1/4 taps, giving ceil(n/2) outputs. Only the first output is scaled
// by kEdgeScale. For n = 5: y0 = (x0/2 + x1/4)k, y1 = (x1 + x3)/4 + x2/2, y2 = 0.75 x4 + 0.25 x3.
// A single sample passes through unchanged.
inline Line refReduce(const Line& x) {
    const float k = kEdgeScale;
    size_t n = x.size();
    if (n == 1) return x;
    Line y((n + 1) / 2);
    y[0] = (x[0] / 2 + x[1] / 4) * k;
    for (size_t i = 1; i < n / 2; ++i)
        y[i] = (x[2 * i - 1] + x[2 * i + 1]) / 4 + x[2 * i] / 2;
    if (n % 2) y[(n - 1) / 2] = 0.75f * x[n - 1] + 0.25f * x[n - 2];
    return y;
}

inline Line refExpand(const Line& c) {
    const float k = kEdgeScale;
    size_t n = c.size();
    if (n == 1) return {c[0], c[0]};
    Line e(2 * n);
    e[0] = (0.625f * c[0] + 0.125f * c[1]) * k;
    e[1] = (c[0] + c[1]) / 2;
    for (size_t i = 1; i + 1 < n; ++i) {
        e[2 * i] = c[i - 1] / 8 + 0.75f * c[i] + c[i + 1] / 8;
        e[2 * i + 1] = (c[i] + c[i + 1]) / 2;
    }
    e[2 * n - 2] = 0.875f * c[n - 1] + 0.125f * c[n - 2];
    e[2 * n - 1] = c[n - 1];
    return e;
}

using Grid = std::vector<Line>;  // rows

// Copies only the w x h samples, row by row, and drops the stride padding.
inline Grid gridOf(const PlaneBuffer& p) {
    Grid g(p.desc.height, Line(p.desc.width));
    for (uint32_t y = 0; y < p.desc.height; ++y)
        for (uint32_t x = 0; x < p.desc.width; ++x) g[y][x] = p.at(x, y);
    return g;
}

// Applies line to every row, then to every column of that result, so the output size follows
// line's output length in both directions. The input must have at least one row.
template <class F>
inline Grid separable(const Grid& in, F line) {
    Grid rows;
    for (const Line& r : in) rows.push_back(line(r));
    Grid out;
    for (size_t x = 0; x < rows[0].size(); ++x) {
        Line col;
        for (const Line& r : rows) col.push_back(r[x]);
        Line res = line(col);
        out.resize(res.size(), Line(rows[0].size()));
        for (size_t y = 0; y < res.size(); ++y) out[y][x] = res[y];
    }
    return out;
}

// The reference may be larger than the plane, since expanding an odd size gives one extra sample.
// Only the plane's w x h samples are compared.
inline void expectGrid(const PlaneBuffer& p, const Grid& ref, float tol) {
    ASSERT_GE(ref.size(), p.desc.height);
    for (uint32_t y = 0; y < p.desc.height; ++y)
        for (uint32_t x = 0; x < p.desc.width; ++x)
            ASSERT_NEAR(p.at(x, y), ref[y][x], tol) << "at " << x << "," << y;
}


// ---- pyramid passes ----

inline float op(int mode, float a, float b) { return mode ? std::max(a, b) : std::min(a, b); }

// A 3 x 3 min (mode 0) or max filter, clipped at the edges. It reads only from in, so filtered
// values never feed their neighbours.
inline Grid refMorph(const Grid& in, int mode) {
    Grid out = in;
    int h = int(in.size()), w = int(in[0].size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float e = in[y][x];
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    int yy = y + dy, xx = x + dx;
                    if (yy >= 0 && yy < h && xx >= 0 && xx < w) e = op(mode, e, in[yy][xx]);
                }
            out[y][x] = e;
        }
    return out;
}

// t is 0 for v >= 0, and u is a smooth step that rises near t = 0.85. At v = 0, u is about 0, so
// the weight is about k. For very negative v, t approaches 1, u is about 0.95, and the weight is
// about 0.05k + 0.95.
inline float refWeight(float v, float k) {
    float t = std::max(tanhf(-v), 0.0f);
    float u = 0.5f + 0.5f * tanhf(10.0f * std::min(t, 1.0f) - 8.5f);
    return (1 - u) * k + u;
}

// Recursive pyramid: filter the level, reduce it, process the coarse level the same way, expand it
// back, and blend each sample toward it. In the base case, where a side is below 2, only [0][0]
// receives the extreme of the whole level.
inline void refPyramid(Grid& level, int mode, float k, bool nonlinear) {
    size_t h = level.size(), w = level[0].size();
    if (w < 2 || h < 2) {
        float e = level[0][0];
        for (auto& r : level)
            for (float v : r) e = op(mode, e, v);
        level[0][0] = e;
        return;
    }
    level = refMorph(level, mode);
    Grid coarse = separable(level, refReduce);
    refPyramid(coarse, mode, k, nonlinear);
    // When the coarse level has collapsed, the base case wrote only coarse[0][0], so every sample
    // blends toward that one value instead of toward an expansion.
    bool single = coarse.size() < 2 || coarse[0].size() < 2;
    Grid e = single ? Grid() : separable(coarse, refExpand);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            float E = single ? coarse[0][0] : e[y][x];
            float& v = level[y][x];
            float wt = nonlinear ? refWeight(v, k) : k;
            // Blend toward the coarse value: wt 0.3, E 1 and v 0 give 0.3.
            v = wt * E + (1 - wt) * v;
        }
}

// Averages exp per row and then over rows, in double. This equals the mean over all samples
// because every row has the same length.
inline float refLogMeanExp(const Grid& g) {
    double total = 0;
    for (const Line& r : g) {
        double s = 0;
        for (float v : r) s += expf(v);
        total += s / r.size();
    }
    return logf(float(total / g.size()));
}

// Runs a max pass then a min pass. It then shifts every sample by m1 - m2, so the log-mean-exp
// after the min pass equals the one after the max pass.
inline void refTwoPhase(Grid& g, const ParamTable& t) {
    refPyramid(g, 1, t.maxPhaseWeight.value, t.nonlinearMerge != 0);
    float m1 = refLogMeanExp(g);
    refPyramid(g, 0, t.minPhaseWeight.value, t.nonlinearMerge != 0);
    float m2 = refLogMeanExp(g);
    for (Line& r : g)
        for (float& v : r) v += m1 - m2;
}

// ---- gain map ----

// O from g, the plain way.
inline float refOutput(float g, float L, float R) {
    // s is the smaller of two scales, each proportional to its input until the input reaches a
    // knee and growing as its square beyond it. With L = 0, s2 is 0, so s falls to the 1e-6 floor
    // and the output stays within 1e-6 of 0.
    float rl = R + L, al = fabsf(L);
    float s1 = 1.65f * rl * fmaxf(rl * 0.14285715f, 1.0f);
    float s2 = 1.65f * al * fmaxf(al * 0.6060606f, 1.0f);
    // The floor keeps (g - L) / s finite when both scales are 0.
    float s = fmaxf(fminf(s1, s2), 0.000001f);
    return L + s * tanhf((g - L) / s);
}

inline float refO(float X, float Y, float D, float L, float R, float V) {
    // q is min(exp(Y), 1), computed through exp(8Y). If exp(8Y) overflows to infinity, powf
    // returns infinity and q still clamps to 1.
    float e1 = expf(X), e2 = expf(D), q = fminf(powf(expf(8 * Y), 0.125f), 1.0f);
    // g is 0 when q <= e^X, and V when e^D <= e^X. Otherwise it is the log ratio, clamped to at
    // most 0 and then raised to at least V.
    float g = q <= e1 ? 0.0f : (e2 <= e1 ? V : fmaxf(fminf(logf((e2 - e1) / (q - e1)), 0.0f), V));
    return refOutput(g, L, R);
}

}  // namespace reference
