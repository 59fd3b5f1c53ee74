// The edge-aware smoothing: the filter against its defining sum, the edge
// weights against their formula, the passes built from them, and the
// edge-aware detail stage against a plain double-precision rendering.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "caller_fixtures.h"
#include "context.h"
#include "detail.h"
#include "edge_aware.h"
#include "params.h"
#include "pipeline.h"
#include "tarnwick.h"
#include "plane_buffer.h"

namespace {

// Row buffer of the engine's size for a w x h plane.
struct RowBuffer : PlaneBuffer {
    RowBuffer(uint32_t w, uint32_t h) : PlaneBuffer(32 * (w > h ? w : h) + 1000, 1) {}
};

void fillConstant(PlaneBuffer& p, float v) {
    p.fill([v](uint32_t, uint32_t) { return v; });
}

// A plane of doubles, row after row, for the references.
struct Grid {
    uint32_t w, h;
    std::vector<double> v;
    Grid(uint32_t width, uint32_t height) : w(width), h(height), v(size_t(width) * height) {}
    explicit Grid(const PlaneBuffer& p) : Grid(p.desc.width, p.desc.height) {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) at(x, y) = p.at(x, y);
    }
    double& at(uint32_t x, uint32_t y) { return v[size_t(y) * w + x]; }
    double at(uint32_t x, uint32_t y) const { return v[size_t(y) * w + x]; }
};

// out[k] = sum_j c(k, j) x[j] / sum_j c(k, j), c(k, j) = a^|j-k| times the
// weights strictly between j and k.
std::vector<double> filterBySum(const std::vector<double>& x, const std::vector<double>& w,
                                double a) {
    const size_t n = x.size();
    std::vector<double> out(n);
    for (size_t k = 0; k < n; ++k) {
        double top = 0.0, bottom = 0.0;
        for (size_t j = 0; j < n; ++j) {
            double c = pow(a, fabs(double(j) - double(k)));
            for (size_t m = (j < k ? j : k) + 1; m < (j < k ? k : j); ++m) c *= w[m];
            top += c * x[j];
            bottom += c;
        }
        out[k] = top / bottom;
    }
    return out;
}

// The sum along every row, or every column, of a grid.
void referenceLines(Grid& g, const Grid& weights, double a, bool rows) {
    const uint32_t lines = rows ? g.h : g.w, n = rows ? g.w : g.h;
    for (uint32_t line = 0; line < lines; ++line) {
        std::vector<double> x(n), w(n);
        for (uint32_t i = 0; i < n; ++i) {
            x[i] = rows ? g.at(i, line) : g.at(line, i);
            w[i] = rows ? weights.at(i, line) : weights.at(line, i);
        }
        std::vector<double> out = filterBySum(x, w, a);
        for (uint32_t i = 0; i < n; ++i) (rows ? g.at(i, line) : g.at(line, i)) = out[i];
    }
}

void smoothColumns(PlaneBuffer& p, const PlaneBuffer& w, RowBuffer& buffer, float a) {
    edgeAwareSmoothColumns(p.desc.data, w.desc.data, p.desc.width, p.desc.height,
                           p.desc.stride * 4, buffer.desc.data, a);
}

void expectNear(const PlaneBuffer& got, const Grid& want, double tolerance) {
    for (uint32_t y = 0; y < want.h; ++y)
        for (uint32_t x = 0; x < want.w; ++x)
            ASSERT_NEAR(got.at(x, y), want.at(x, y), tolerance) << "at " << x << ", " << y;
}

// --- The filter along one line -------------------------------------------------------

// A line as one row (row pass) or as one column (column pass) of a plane.
enum class Direction { Rows, Columns };

std::vector<float> filterLineBy(Direction dir, const std::vector<float>& x,
                                const std::vector<float>& w, float a) {
    const uint32_t n = uint32_t(x.size());
    const bool rows = dir == Direction::Rows;
    PlaneBuffer plane(rows ? n : 1, rows ? 1 : n, 1), weights(rows ? n : 1, rows ? 1 : n);
    for (uint32_t i = 0; i < n; ++i) {
        plane.at(rows ? i : 0, rows ? 0 : i) = x[i];
        weights.at(rows ? i : 0, rows ? 0 : i) = w[i];
    }
    RowBuffer buffer(n, n);
    if (rows)
        edgeAwareSmoothRows(plane.desc, weights.desc, buffer.desc, a);
    else
        smoothColumns(plane, weights, buffer, a);
    EXPECT_TRUE(plane.outsideUntouched());
    std::vector<float> out(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = plane.at(rows ? i : 0, rows ? 0 : i);
    return out;
}

class EdgeAwareLine : public ::testing::TestWithParam<Direction> {};

TEST_P(EdgeAwareLine, MatchesTheDefiningSum) {
    struct LineCase {
        const char* name;
        std::vector<float> x, w;
        float a;
    };
    const std::vector<LineCase> cases = {
        {"weights of one", {1, 5, -2, 3, 0.5f, 4, 4, -1}, std::vector<float>(8, 1.0f), 0.6f},
        {"edge in the middle", {1, 5, -2, 3, 0.5f, 4, 4, -1}, {1, 1, 1, 0, 1, 1, 1, 1}, 0.8f},
        {"varied weights", {0.2f, -3, 7, 1, 1, 2, -0.5f, 6, 3},
         {0.9f, 0.1f, 0.5f, 0.99f, 0.0f, 0.7f, 0.3f, 1.0f, 0.2f}, 0.397f},
        {"three samples", {2, -4, 8}, {0.5f, 0.25f, 0.5f}, 0.5f},
        {"strong decay", {3, 1, 4, 1, 5, 9, 2, 6}, std::vector<float>(8, 0.8f), 0.05f},
        // Reaches too short for 1/a: the lines stay as they are.
        {"vanishing reach", {3, 1, 4, 1, 5}, std::vector<float>(5, 1.0f), 1e-30f},
        {"no reach", {3, 1, 4, 1, 5}, std::vector<float>(5, 1.0f), 0.0f},
    };
    for (const LineCase& c : cases) {
        std::vector<double> x(c.x.begin(), c.x.end()), w(c.w.begin(), c.w.end());
        std::vector<double> want = filterBySum(x, w, c.a);
        std::vector<float> got = filterLineBy(GetParam(), c.x, c.w, c.a);
        for (size_t k = 0; k < x.size(); ++k)
            EXPECT_NEAR(got[k], want[k], 2e-6 * (1.0 + fabs(want[k]))) << c.name << " at " << k;
    }
}

TEST_P(EdgeAwareLine, ConstantLineStaysConstant) {
    for (float a : {0.05f, 0.3968503f, 0.9f, 0.999f}) {
        std::vector<float> x(21, -2.75f), w(21, 1.0f);
        w[7] = 0.0f;
        w[12] = 0.4f;
        for (float v : filterLineBy(GetParam(), x, w, a)) EXPECT_NEAR(v, -2.75f, 3e-6f) << a;
    }
}

TEST_P(EdgeAwareLine, TwoSamplesWhateverTheWeights) {
    const float a = 0.3f;
    for (float w : {0.0f, 0.5f, 1.0f}) {
        std::vector<float> out = filterLineBy(GetParam(), {2.0f, 10.0f}, {w, w}, a);
        EXPECT_NEAR(out[0], (2.0 + a * 10.0) / (1.0 + a), 2e-6) << w;
        EXPECT_NEAR(out[1], (10.0 + a * 2.0) / (1.0 + a), 2e-6) << w;
    }
    EXPECT_EQ(filterLineBy(GetParam(), {7.5f}, {0.3f}, a)[0], 7.5f);
}

// A zero weight at m: nothing before m reaches past it, yet m itself still
// sees both sides.
TEST_P(EdgeAwareLine, ZeroWeightSeparatesTheSides) {
    const size_t m = 5;
    std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, w(11, 1.0f);
    w[m] = 0.0f;
    const float a = 0.9f;
    const std::vector<float> base = filterLineBy(GetParam(), x, w, a);

    std::vector<float> after = x;
    for (size_t j = m + 1; j < x.size(); ++j) after[j] += 50.0f;
    std::vector<float> changedAfter = filterLineBy(GetParam(), after, w, a);
    for (size_t k = 0; k < m; ++k) EXPECT_EQ(changedAfter[k], base[k]) << k;
    EXPECT_NE(changedAfter[m], base[m]);

    std::vector<float> before = x;
    for (size_t j = 0; j < m; ++j) before[j] -= 50.0f;
    std::vector<float> changedBefore = filterLineBy(GetParam(), before, w, a);
    for (size_t k = m + 1; k < x.size(); ++k) EXPECT_EQ(changedBefore[k], base[k]) << k;
    EXPECT_NE(changedBefore[m], base[m]);
}

// Weights of 0 everywhere leave only the direct neighbours linked.
TEST_P(EdgeAwareLine, ZeroWeightsGiveTheThreeTapFilter) {
    const float a = 0.3968503f;
    std::vector<float> x = {4, -1, 2.5f, 8, 0, 3, -6}, w(7, 0.0f);
    std::vector<float> out = filterLineBy(GetParam(), x, w, a);
    EXPECT_NEAR(out[0], (x[0] + a * x[1]) / (1 + a), 2e-6);
    for (size_t k = 1; k + 1 < x.size(); ++k)
        EXPECT_NEAR(out[k], (x[k] + a * x[k - 1] + a * x[k + 1]) / (1 + 2 * a), 2e-6) << k;
    EXPECT_NEAR(out[6], (x[6] + a * x[5]) / (1 + a), 2e-6);
}

INSTANTIATE_TEST_SUITE_P(BothPasses, EdgeAwareLine,
                         ::testing::Values(Direction::Rows, Direction::Columns),
                         [](const ::testing::TestParamInfo<Direction>& info) {
                             return info.param == Direction::Rows ? "Rows" : "Columns";
                         });

// --- Whole planes --------------------------------------------------------------------

// Both passes against the sum on random planes, off a 16-byte boundary; the
// column pass runs four columns at a time with the reciprocal estimate and
// the strip's last columns one by one. 17 is a strip of 16 and one of 1;
// 23 a strip of 16 and one of four columns and three.
TEST(EdgeAwarePasses, AgreeWithTheSumOnRandomPlanes) {
    struct Size { uint32_t w, h; };
    uint32_t seed = 1234;
    for (Size s : {Size{1, 9}, Size{3, 2}, Size{4, 12}, Size{16, 7}, Size{17, 11},
                   Size{23, 30}, Size{40, 5}}) {
        PlaneBuffer weights(s.w, s.h);
        weights.fillRandom(seed++, 0.0f, 1.0f);
        for (float a : {0.2f, 0.75f, 0.97f}) {
            for (bool rows : {true, false}) {
                PlaneBuffer plane(s.w, s.h, 3);
                plane.fillRandom(seed++, -8.0f, 3.0f);
                Grid want(plane);
                RowBuffer buffer(s.w, s.h);
                if (rows)
                    edgeAwareSmoothRows(plane.desc, weights.desc, buffer.desc, a);
                else
                    smoothColumns(plane, weights, buffer, a);
                referenceLines(want, Grid(weights), a, rows);
                SCOPED_TRACE(::testing::Message() << s.w << " x " << s.h << " a " << a
                                                  << (rows ? " rows" : " columns"));
                expectNear(plane, want, 1e-5);
                EXPECT_TRUE(plane.outsideUntouched());
                EXPECT_TRUE(buffer.outsideUntouched());
            }
        }
    }
}

// Four rows at a time in the lanes, the rest one by one: the same operations,
// so each row comes out exactly as when it is filtered alone.
TEST(EdgeAwarePasses, RowsTogetherEqualRowsAlone) {
    const uint32_t w = 21, h = 7;
    PlaneBuffer plane(w, h, 1), weights(w, h);
    plane.fillRandom(31, -6.0f, 2.0f);
    weights.fillRandom(32, 0.0f, 1.0f);
    Grid original(plane);
    RowBuffer buffer(w, h);
    edgeAwareSmoothRows(plane.desc, weights.desc, buffer.desc, 0.81f);
    for (uint32_t y = 0; y < h; ++y) {
        PlaneBuffer row(w, 1), rowWeights(w, 1);
        for (uint32_t x = 0; x < w; ++x) {
            row.at(x, 0) = float(original.at(x, y));
            rowWeights.at(x, 0) = weights.at(x, y);
        }
        edgeAwareSmoothRows(row.desc, rowWeights.desc, buffer.desc, 0.81f);
        for (uint32_t x = 0; x < w; ++x) EXPECT_EQ(plane.at(x, y), row.at(x, 0)) << x << ", " << y;
    }
}

// --- Edge weights --------------------------------------------------------------------

ParamTable tableWithRange(int32_t range) {
    ParamTable t;
    setDefaultParamTable(t);
    t.dynamicRange.value = range;
    return t;
}

// The weights by their formula, in double precision apart from the clamp.
Grid referenceWeights(const PlaneBuffer& analysis, int32_t range, double k) {
    const uint32_t w = analysis.desc.width, h = analysis.desc.height;
    const double c = logf(1.0f / float(range));
    auto v = [&](uint32_t x, uint32_t y) {
        double s = analysis.at(x, y);
        return s > c ? s : c;
    };
    Grid g(w, h);
    double ms = 0.0;
    for (uint32_t y = 1; y + 1 < h; ++y)
        for (uint32_t x = 1; x + 1 < w; ++x) {
            double gx = (v(x - 1, y) - v(x + 1, y)) * 0.5, gy = (v(x, y - 1) - v(x, y + 1)) * 0.5;
            g.at(x, y) = sqrt(gx * gx + gy * gy);
            ms += (gx * gx + gy * gy) / double((w - 2) * (h - 2));
        }
    const double q = -1.0 / (k * sqrt(ms));
    Grid out(w, h);
    double lo = 1.0, hi = 0.0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t xi = x == 0 ? 1 : (x == w - 1 ? w - 2 : x);
            uint32_t yi = y == 0 ? 1 : (y == h - 1 ? h - 2 : y);
            double wt = 1.0 / (1.0 + exp(-25.0 * (tanh(g.at(xi, yi) * q) + 0.5)));
            out.at(x, y) = wt;
            lo = wt < lo ? wt : lo;
            hi = wt > hi ? wt : hi;
        }
    for (double& wt : out.v) wt = (wt - lo) / hi;
    return out;
}

TEST(EdgeWeights, FollowTheGradientFormula) {
    struct Case { uint32_t w, h; int32_t range; float k; };
    uint32_t seed = 99;
    // Range 20 puts part of the plane below the clamp ln(1/20) = -3.0.
    for (Case c : {Case{3, 3, 3300, 1.5f}, Case{9, 7, 20, 1.5f}, Case{21, 18, 3300, 1.5f},
                   Case{12, 5, 1000000000, 0.7f}}) {
        PlaneBuffer analysis(c.w, c.h), weights(c.w, c.h, 2);
        analysis.fillRandom(seed++, -5.0f, 1.0f);
        RowBuffer buffer(c.w, c.h);
        computeEdgeWeights(analysis.desc, weights.desc, buffer.desc, tableWithRange(c.range), c.k);
        SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h << " range " << c.range);
        expectNear(weights, referenceWeights(analysis, c.range, c.k), 2e-5);
        EXPECT_TRUE(weights.outsideUntouched());
    }
}

TEST(EdgeWeights, BordersRepeatTheirNeighbours) {
    PlaneBuffer analysis(11, 8), weights(11, 8);
    analysis.fillRandom(7, -4.0f, 0.0f);
    RowBuffer buffer(11, 8);
    computeEdgeWeights(analysis.desc, weights.desc, buffer.desc, tableWithRange(3300), 1.5f);
    for (uint32_t y = 1; y + 1 < 8; ++y) {
        EXPECT_EQ(weights.at(0, y), weights.at(1, y)) << y;
        EXPECT_EQ(weights.at(10, y), weights.at(9, y)) << y;
    }
    for (uint32_t x = 0; x < 11; ++x) {
        EXPECT_EQ(weights.at(x, 0), weights.at(x, 1)) << x;
        EXPECT_EQ(weights.at(x, 7), weights.at(x, 6)) << x;
    }
}

// A step edge: every interior pixel of the two columns beside it has g = 1.5,
// the rest g = 0, so rms = 1.5 sqrt(2 / 10); the weight is 0 along the edge
// and (flat - edge) / flat elsewhere, the divisor being the maximum.
TEST(EdgeWeights, StepEdgeIsCutAndTheRestKept) {
    PlaneBuffer analysis(12, 10), weights(12, 10);
    analysis.fill([](uint32_t x, uint32_t) { return x < 6 ? -4.0f : -1.0f; });
    RowBuffer buffer(12, 10);
    computeEdgeWeights(analysis.desc, weights.desc, buffer.desc, tableWithRange(3300), 1.5f);
    const double rms = 1.5 * sqrt(0.2);
    const double edge = 1.0 / (1.0 + exp(-25.0 * (tanh(-1.5 / (1.5 * rms)) + 0.5)));
    const double flat = 1.0 / (1.0 + exp(-25.0 * 0.5));
    for (uint32_t y = 0; y < 10; ++y)
        for (uint32_t x = 0; x < 12; ++x) {
            double want = (x == 5 || x == 6) ? 0.0 : (flat - edge) / flat;
            EXPECT_NEAR(weights.at(x, y), want, 1e-6) << x << ", " << y;
        }
}

// A uniform ramp has the same gradient everywhere, so every weight is 0 after
// the normalisation. A flat plane (rms = 0) and planes without an interior
// get the same finite weights.
TEST(EdgeWeights, EqualGradientsNormaliseToZero) {
    struct Case { const char* name; uint32_t w, h; bool ramp; };
    for (Case c : {Case{"ramp", 13, 9, true}, Case{"flat", 13, 9, false},
                   Case{"one row", 6, 1, true}, Case{"two columns", 2, 7, true},
                   Case{"one pixel", 1, 1, false}}) {
        PlaneBuffer analysis(c.w, c.h), weights(c.w, c.h);
        fillConstant(weights, 0.5f);
        analysis.fill([&](uint32_t x, uint32_t y) {
            return c.ramp ? 0.25f * float(x) + 0.125f * float(y) - 3.0f : -2.0f;
        });
        RowBuffer buffer(c.w, c.h);
        computeEdgeWeights(analysis.desc, weights.desc, buffer.desc, tableWithRange(3300), 1.5f);
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x) EXPECT_EQ(weights.at(x, y), 0.0f) << c.name;
        EXPECT_TRUE(weights.outsideUntouched()) << c.name;
    }
}

// --- Pre-smoothing and multi-scale smoothing -----------------------------------------

// Pre-smoothing of a ramp: weights 0, so rows then columns are the three-tap
// filter with a = 2^(-4/3), the half-life of 0.75 pixel.
TEST(EdgeAwarePrefilter, RampBecomesThreeTapSmoothing) {
    const uint32_t w = 19, h = 6;
    EngineContext ctx;
    memset(&ctx, 0, sizeof ctx);
    setDefaultParamTable(ctx.paramTable);
    PlaneBuffer analysis(w, h), scratch(w, h);
    RowBuffer buffer(w, h);
    analysis.fill(
        [](uint32_t x, uint32_t y) { return 0.25f * float(x) + 0.125f * float(y) - 3.0f; });
    Grid want(analysis), zero(w, h);
    ctx.analysisPlane = analysis.desc;
    ctx.scratchPlane = scratch.desc;
    ctx.rowBuffer = buffer.desc;
    edgeAwarePrefilter(ctx);

    const double a = pow(2.0, -4.0 / 3.0);
    referenceLines(want, zero, a, true);
    referenceLines(want, zero, a, false);
    expectNear(scratch, zero, 0.0);
    expectNear(analysis, want, 2e-6);
}

// The scales for start 0.075; each value is exact to half a unit of its last
// written digit, the last one is the floor.
const double kScales[kEdgeAwareScaleCount] = {0.075,    0.044689, 0.026628,  0.015866,
                                              0.009454, 0.005633, 0.0033565, 0.002875};

TEST(EdgeAwareMultiScale, EightScalesForTheDefaultStart) {
    const double halfUnit[kEdgeAwareScaleCount] = {5e-7, 5e-7, 5e-7, 5e-7,
                                                   5e-7, 5e-7, 5e-8, 1e-9};
    double got[kEdgeAwareScaleCount];
    edgeAwareScales(0.075f, got);
    for (int i = 0; i < kEdgeAwareScaleCount; ++i)
        EXPECT_NEAR(got[i], kScales[i], halfUnit[i]) << i;
}

// The eight passes in double precision: rows at the even scales, columns at
// the odd ones, each with a half-life of (w + h) / 4 * scale pixels.
void referenceMultiScale(Grid& g, const Grid& weights) {
    const double sizeTerm = (g.w + g.h) * 0.25;
    for (int i = 0; i < kEdgeAwareScaleCount; ++i)
        referenceLines(g, weights, pow(0.5, 1.0 / (sizeTerm * kScales[i])), i % 2 == 0);
}

// Planes one sample high have no columns to smooth and one sample wide no
// rows, so they show which scales go to which direction; the square planes
// show the order of the passes.
TEST(EdgeAwareMultiScale, AlternatesRowsAndColumns) {
    struct Size { uint32_t w, h; };
    uint32_t seed = 5;
    for (Size s : {Size{120, 1}, Size{1, 120}, Size{21, 21}, Size{33, 9}}) {
        PlaneBuffer plane(s.w, s.h, 1), weights(s.w, s.h);
        plane.fillRandom(seed++, -6.0f, 0.0f);
        weights.fillRandom(seed++, 0.0f, 1.0f);
        Grid want(plane);
        RowBuffer buffer(s.w, s.h);
        smoothEdgeAwareMultiScale(plane.desc, weights.desc, buffer.desc, 0.075f);
        referenceMultiScale(want, Grid(weights));
        SCOPED_TRACE(::testing::Message() << s.w << " x " << s.h);
        expectNear(plane, want, 2e-4);
        EXPECT_TRUE(plane.outsideUntouched());
    }
}

// --- The edge-aware detail stage -----------------------------------------------------

// Separable two-pass recursive smoothing, columns in the given order.
void referenceRecursive(Grid& g, double a, bool topDownFirst) {
    for (uint32_t y = 0; y < g.h; ++y) {
        for (uint32_t x = 1; x < g.w; ++x) g.at(x, y) = a * g.at(x - 1, y) + (1 - a) * g.at(x, y);
        for (uint32_t x = g.w - 1; x-- > 0;) g.at(x, y) = a * g.at(x + 1, y) + (1 - a) * g.at(x, y);
    }
    for (int pass = 0; pass < 2; ++pass) {
        if ((pass == 0) == topDownFirst) {
            for (uint32_t y = 1; y < g.h; ++y)
                for (uint32_t x = 0; x < g.w; ++x)
                    g.at(x, y) = a * g.at(x, y - 1) + (1 - a) * g.at(x, y);
        } else {
            for (uint32_t y = g.h - 1; y-- > 0;)
                for (uint32_t x = 0; x < g.w; ++x)
                    g.at(x, y) = a * g.at(x, y + 1) + (1 - a) * g.at(x, y);
        }
    }
}

double mean(const Grid& g) {
    double s = 0.0;
    for (double v : g.v) s += v;
    return s / double(g.v.size());
}

// The nine steps with the base and the local deviation smoothed along edges.
Grid referenceDetail(const Grid& l, const Grid& weights, const ParamTable& t) {
    const double gw = t.globalWeight.value, sw = t.surroundWeight.value;
    const double n = (l.w + l.h) * 0.25;
    const double m = mean(l);
    Grid base = l;
    referenceRecursive(base, pow(0.5, 1.0 / (n * t.meanScale.value)), true);
    for (size_t i = 0; i < base.v.size(); ++i)
        base.v[i] = sw * ((1 - gw) * base.v[i] + gw * m) + (1 - sw) * l.v[i];
    referenceMultiScale(base, weights);
    Grid d = l, dev = l;
    for (size_t i = 0; i < d.v.size(); ++i) {
        d.v[i] = l.v[i] - base.v[i];
        dev.v[i] = d.v[i] * d.v[i];
    }
    const double v = mean(dev);
    referenceRecursive(dev, pow(0.5, 1.0 / (n * t.varianceScale.value)), false);
    for (size_t i = 0; i < dev.v.size(); ++i)
        dev.v[i] = sqrt((1 - gw) * sw * dev.v[i] + v * sw * gw + (1 - sw) * d.v[i] * d.v[i]);
    referenceMultiScale(dev, weights);
    Grid g = l;
    const double nearOne = 0.999999f;
    for (size_t i = 0; i < g.v.size(); ++i) {
        double s = dev.v[i];
        double z = (fmin(fmax(s, nearOne), 1.4) - nearOne) * -0.75;
        double tt = fmin(fmax(z * exp(l.v[i]) + nearOne, 0.7), nearOne);
        double dd = d.v[i] / (pow(tt, 1.24) * s);
        g.v[i] = dd - (dd > 0 ? 1 : -1) * dd * dd / 16;
    }
    return g;
}

// The level reached by the top 0.1% of the values, one bin below.
double referenceLevel(const Grid& g) {
    std::vector<int> bins(1000, 0);
    for (double v : g.v) bins[std::min(999, int((v + 4) * 125))]++;
    const double needed = std::max(1.0, double(g.v.size()) * 0.0009999871);
    double sum = 0;
    int k = 999;
    for (; k > 0; --k)
        if ((sum += bins[k]) >= needed) break;
    return (k - 1) * 0.008 - 4;
}

TEST(EdgeAwareDetail, FollowsTheBasicStepsWithEdgeSmoothing) {
    struct Case { uint32_t w, h; int32_t meanPercent, surroundPercent; };
    uint32_t seed = 21;
    for (Case c : {Case{24, 18, 0, 0}, Case{13, 30, 38, 100}, Case{3, 3, 10, 70}}) {
        const uint32_t w = c.w, h = c.h;
        ParamTable table;
        setDefaultParamTable(table);
        if (c.meanPercent) table.meanScale.value = float(c.meanPercent) / 101.0f;
        if (c.surroundPercent) table.surroundWeight.value = float(c.surroundPercent) / 101.0f;
        PlaneBuffer analysis(w, h), gain(w, h, 1), deviation(w, h, 2), weights(w, h);
        std::mt19937 rng(seed++);
        std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
        // Dark on the left, bright on the right, with texture.
        analysis.fill([&](uint32_t x, uint32_t y) {
            return (x < w / 2 ? -5.0f : -0.5f) + 0.05f * float(y) + noise(rng);
        });
        weights.fillRandom(seed++, 0.0f, 1.0f);
        RowBuffer buffer(w, h);
        Grid l(analysis);
        float level = computeDetailPlaneEdgeAware(analysis.desc, gain.desc, deviation.desc,
                                                  weights.desc, buffer.desc, table);
        Grid want = referenceDetail(l, Grid(weights), table);
        SCOPED_TRACE(::testing::Message() << w << " x " << h);
        expectNear(gain, want, 2e-4);
        EXPECT_NEAR(level, referenceLevel(want), 0.008 + 1e-6);
        expectNear(analysis, l, 0.0);
        EXPECT_TRUE(gain.outsideUntouched());
        EXPECT_TRUE(deviation.outsideUntouched());
    }
}

// A deviation plane described larger, with another stride (as in preview
// mode) gives the same result as one of the analysed size.
TEST(EdgeAwareDetail, DeviationPlaneMayBeDescribedLarger) {
    const uint32_t w = 21, h = 14;
    PlaneBuffer analysis(w, h), weights(w, h), gain(w, h), deviation(w, h);
    PlaneBuffer wideGain(w, h), wideDeviation(160, 120);
    analysis.fillRandom(3, -4.0f, 0.0f);
    weights.fillRandom(4, 0.0f, 1.0f);
    RowBuffer buffer(160, 120);
    ParamTable table;
    setDefaultParamTable(table);
    float level = computeDetailPlaneEdgeAware(analysis.desc, gain.desc, deviation.desc,
                                              weights.desc, buffer.desc, table);
    float wideLevel = computeDetailPlaneEdgeAware(analysis.desc, wideGain.desc,
                                                  wideDeviation.desc, weights.desc, buffer.desc,
                                                  table);
    EXPECT_EQ(wideLevel, level);
    expectNear(wideGain, Grid(gain), 0.0);
}

// --- Through VrkDRC_Process ----------------------------------------------------------

// A context with one float image analysed; value(x, y) is the linear level of
// all three samples of a pixel. In preview mode the thumbnail is laid out
// directly at the image's size, with its log-luminance, so that the cases do
// not depend on the thumbnail sampling.
template <class F>
EngineContext* analysed(int32_t w, int32_t h, F value, int32_t previewMode = 0) {
    InitParams init = fixtures::fullInit(48, 40);
    init.previewMode = previewMode;
    EngineContext* ctx = nullptr;
    if (VrkInitialise(&ctx, init) != VRK_OK) return nullptr;
    if (previewMode) {
        setPlaneGeometry(*ctx, uint32_t(w), uint32_t(h));
        const float floor = 1.0f / float(ctx->paramTable.dynamicRange.value);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                ctx->analysisPlane.data[size_t(y) * ctx->analysisPlane.stride + x] =
                    logf(std::max(value(x, y), floor));
        return ctx;
    }
    std::vector<float> pixels(size_t(w) * h * 3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k) pixels[(size_t(y) * w + x) * 3 + k] = value(x, y);
    EXPECT_EQ(VrkDRC_PreAnalyze(ctx, fixtures::analysisFor(VRK_FMT_RGBF, w, h)), VRK_OK);
    BlockDesc block = {w, h, w * 12, 0, 0, 0, 0, 0, 0, pixels.data(), nullptr, nullptr, 0};
    EXPECT_EQ(VrkDRC_AnalyzeBlock(ctx, block), VRK_OK);
    return ctx;
}

float scene(int32_t x, int32_t y) {
    return (x > 20 ? 0.9f : 0.02f) * (1.0f + 0.3f * sinf(0.7f * float(x + 2 * y)));
}

DrcParams defaults(int32_t edgeAware) {
    DrcParams p;
    VrkDRC_DefaultParameters(&p, VRK_PARAMS_DEFAULT);
    p.edgeAware = edgeAware;
    return p;
}

std::vector<float> samplesOf(const PlaneDesc& p) {
    std::vector<float> v;
    for (uint32_t y = 0; y < p.height; ++y)
        v.insert(v.end(), p.data + size_t(y) * p.stride, p.data + size_t(y) * p.stride + p.width);
    return v;
}

void fillPlane(PlaneDesc& p, float v) {
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) p.data[size_t(y) * p.stride + x] = v;
}

TEST(EdgeAwareProcess, SwitchedOffNothingRuns) {
    EngineContext* ctx = analysed(40, 30, scene);
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> analysis = samplesOf(ctx->analysisPlane);
    fillPlane(ctx->scratchPlane, -7.0f);
    ASSERT_EQ(VrkDRC_Process(ctx, defaults(0)), VRK_OK);
    EXPECT_EQ(samplesOf(ctx->analysisPlane), analysis);
    for (float v : samplesOf(ctx->scratchPlane)) ASSERT_EQ(v, -7.0f);
    VrkClose(ctx);
}

// The pre-smoothing works on the analysis plane in place: a second call
// starts from the smoothed plane, a new analysis from the image again.
TEST(EdgeAwareProcess, SecondCallStartsFromTheSmoothedPlane) {
    EngineContext* ctx = analysed(40, 30, scene);
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> analysis = samplesOf(ctx->analysisPlane);
    ASSERT_EQ(VrkDRC_Process(ctx, defaults(1)), VRK_OK);
    const std::vector<float> first = samplesOf(ctx->gainPlane);
    EXPECT_NE(samplesOf(ctx->analysisPlane), analysis);
    ASSERT_EQ(VrkDRC_Process(ctx, defaults(1)), VRK_OK);
    EXPECT_NE(samplesOf(ctx->gainPlane), first);
    VrkClose(ctx);

    EngineContext* again = analysed(40, 30, scene);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(VrkDRC_Process(again, defaults(1)), VRK_OK);
    EXPECT_EQ(samplesOf(again->gainPlane), first);
    VrkClose(again);
}

// Planes without any gradient and planes without an interior pixel: the
// weights stay in [0, 1] and every gain is finite.
TEST(EdgeAwareProcess, DegeneratePlanesStayFinite) {
    struct Case { const char* name; int32_t w, h; bool flat; int32_t preview; };
    for (Case c : {Case{"flat", 24, 18, true, 0}, Case{"flat preview", 24, 18, true, 1},
                   Case{"one pixel", 1, 1, false, 0}, Case{"two by two", 2, 2, false, 0},
                   Case{"one row", 9, 1, false, 0}, Case{"two columns", 2, 9, false, 1},
                   Case{"three by three", 3, 3, false, 0}}) {
        EngineContext* ctx = analysed(
            c.w, c.h, [&](int32_t x, int32_t y) { return c.flat ? 0.25f : scene(x * 11, y); },
            c.preview);
        ASSERT_NE(ctx, nullptr) << c.name;
        ASSERT_EQ(VrkDRC_Process(ctx, defaults(1)), VRK_OK) << c.name;
        for (float v : samplesOf(ctx->scratchPlane)) {
            EXPECT_GE(v, 0.0f) << c.name;
            EXPECT_LE(v, 1.0f) << c.name;
        }
        for (float v : samplesOf(ctx->gainPlane)) EXPECT_TRUE(isfinite(v)) << c.name;
        for (float v : samplesOf(ctx->analysisPlane)) EXPECT_TRUE(isfinite(v)) << c.name;
        VrkClose(ctx);
    }
}

// The level planes are smoothed at scale 0.075 after the pyramid passes in
// preview mode only: the pipeline with the switch on leaves them as the
// smoothing makes the planes it leaves with the switch off.
TEST(EdgeAwareProcess, LevelPlanesSmoothedInPreviewModeOnly) {
    for (int32_t preview : {0, 1}) {
        EngineContext* ctx = analysed(40, 30, scene, preview);
        ASSERT_NE(ctx, nullptr);
        computeEdgeWeights(ctx->analysisPlane, ctx->scratchPlane, ctx->rowBuffer, ctx->paramTable,
                           1.5f);
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> detail(-4.0f, 4.0f);
        std::vector<float> details;
        for (int i = 0; i < 40 * 30; ++i) details.push_back(detail(rng));
        std::vector<float> levels[2][2];
        for (int32_t edgeAware : {0, 1}) {
            for (uint32_t y = 0; y < 30; ++y)
                memcpy(ctx->gainPlane.data + y * ctx->gainPlane.stride, &details[y * 40],
                       40 * sizeof(float));
            ctx->paramTable.edgeAware = edgeAware;
            runProcessPipeline(ctx->gainPlane, ctx->analysisPlane, ctx->blackLevelPlane,
                               ctx->whiteLevelPlane, ctx->scratchPlane, ctx->pyramidScratch,
                               ctx->rowBuffer, ctx->paramTable, preview, 0.5f);
            levels[edgeAware][0] = samplesOf(ctx->blackLevelPlane);
            levels[edgeAware][1] = samplesOf(ctx->whiteLevelPlane);
        }
        SCOPED_TRACE(preview ? "preview" : "full size");
        for (int k = 0; k < 2; ++k) {
            if (preview) {
                PlaneDesc& plane = k == 0 ? ctx->blackLevelPlane : ctx->whiteLevelPlane;
                for (uint32_t y = 0; y < plane.height; ++y)
                    memcpy(plane.data + y * plane.stride, &levels[0][k][y * plane.width],
                           plane.width * sizeof(float));
                smoothEdgeAwareMultiScale(plane, ctx->scratchPlane, ctx->rowBuffer, 0.075f);
                EXPECT_NE(levels[1][k], levels[0][k]);
                EXPECT_EQ(levels[1][k], samplesOf(plane));
            } else {
                EXPECT_EQ(levels[1][k], levels[0][k]);
            }
        }
        VrkClose(ctx);
    }
}

}  // namespace
