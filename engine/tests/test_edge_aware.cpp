// The edge-aware smoothing: the filter against its defining sum, the edge
// weights against their formula, and the passes built from them.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "context.h"
#include "edge_aware.h"
#include "params.h"

namespace {

// A plane laid out by the test, with the engine's padded stride.
struct TestPlane {
    std::vector<float> samples;
    PlaneDesc desc;

    TestPlane(uint32_t w, uint32_t h, float fill = 0.0f) {
        uint32_t stride = 16 * ((w + 15) / 16);
        samples.assign(size_t(stride) * (h ? h : 1), fill);
        desc = {w, h, 1, stride, samples.data()};
    }
    TestPlane(const TestPlane& other) : samples(other.samples), desc(other.desc) {
        desc.data = samples.data();
    }
    TestPlane& operator=(const TestPlane&) = delete;
    float& at(uint32_t x, uint32_t y) { return samples[size_t(y) * desc.stride + x]; }
    float at(uint32_t x, uint32_t y) const { return samples[size_t(y) * desc.stride + x]; }
};

struct RowBuffer : TestPlane {
    explicit RowBuffer(uint32_t w, uint32_t h) : TestPlane(32 * (w > h ? w : h) + 1000, 1) {}
};

// out[k] = sum_j c(k, j) x[j] / sum_j c(k, j), c(k, j) = a^|j-k| times the
// weights strictly between j and k, in double precision.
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

std::vector<double> rowOf(const TestPlane& p, uint32_t y) {
    std::vector<double> v(p.desc.width);
    for (uint32_t x = 0; x < p.desc.width; ++x) v[x] = p.at(x, y);
    return v;
}

std::vector<double> columnOf(const TestPlane& p, uint32_t x) {
    std::vector<double> v(p.desc.height);
    for (uint32_t y = 0; y < p.desc.height; ++y) v[y] = p.at(x, y);
    return v;
}

// The reference applied along every row, or every column, of a plane.
void referenceRows(TestPlane& p, const TestPlane& w, double a) {
    for (uint32_t y = 0; y < p.desc.height; ++y) {
        std::vector<double> out = filterBySum(rowOf(p, y), rowOf(w, y), a);
        for (uint32_t x = 0; x < p.desc.width; ++x) p.at(x, y) = float(out[x]);
    }
}

void referenceColumns(TestPlane& p, const TestPlane& w, double a) {
    for (uint32_t x = 0; x < p.desc.width; ++x) {
        std::vector<double> out = filterBySum(columnOf(p, x), columnOf(w, x), a);
        for (uint32_t y = 0; y < p.desc.height; ++y) p.at(x, y) = float(out[y]);
    }
}

void smoothColumns(TestPlane& p, const TestPlane& w, RowBuffer& buffer, float a) {
    edgeAwareSmoothColumns(p.desc.data, w.desc.data, p.desc.width, p.desc.height,
                           p.desc.stride * 4, buffer.desc.data, a);
}

void fillRandom(TestPlane& p, std::mt19937& rng, float lo, float hi) {
    std::uniform_real_distribution<float> dist(lo, hi);
    for (uint32_t y = 0; y < p.desc.height; ++y)
        for (uint32_t x = 0; x < p.desc.width; ++x) p.at(x, y) = dist(rng);
}

void expectPlanesNear(const TestPlane& got, const TestPlane& want, double tolerance) {
    for (uint32_t y = 0; y < want.desc.height; ++y)
        for (uint32_t x = 0; x < want.desc.width; ++x)
            ASSERT_NEAR(got.at(x, y), want.at(x, y), tolerance) << "at " << x << ", " << y;
}

// Lines as one row (row pass) and as one column (column pass) of a plane.
enum class Direction { Rows, Columns };

std::vector<float> filterLineBy(Direction dir, const std::vector<float>& x,
                                const std::vector<float>& w, float a) {
    const uint32_t n = uint32_t(x.size());
    const bool rows = dir == Direction::Rows;
    TestPlane plane(rows ? n : 1, rows ? 1 : n), weights(rows ? n : 1, rows ? 1 : n);
    for (uint32_t i = 0; i < n; ++i) {
        plane.at(rows ? i : 0, rows ? 0 : i) = x[i];
        weights.at(rows ? i : 0, rows ? 0 : i) = w[i];
    }
    RowBuffer buffer(n, n);
    if (rows)
        edgeAwareSmoothRows(plane.desc, weights.desc, buffer.desc, a);
    else
        smoothColumns(plane, weights, buffer, a);
    std::vector<float> out(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = plane.at(rows ? i : 0, rows ? 0 : i);
    return out;
}

class EdgeAwareLine : public ::testing::TestWithParam<Direction> {};

struct LineCase {
    const char* name;
    std::vector<float> x;
    std::vector<float> w;
    float a;
};

TEST_P(EdgeAwareLine, MatchesTheDefiningSum) {
    const std::vector<LineCase> cases = {
        {"weights of one", {1, 5, -2, 3, 0.5f, 4, 4, -1}, std::vector<float>(8, 1.0f), 0.6f},
        {"edge in the middle", {1, 5, -2, 3, 0.5f, 4, 4, -1}, {1, 1, 1, 0, 1, 1, 1, 1}, 0.8f},
        {"varied weights", {0.2f, -3, 7, 1, 1, 2, -0.5f, 6, 3},
         {0.9f, 0.1f, 0.5f, 0.99f, 0.0f, 0.7f, 0.3f, 1.0f, 0.2f}, 0.397f},
        {"three samples", {2, -4, 8}, {0.5f, 0.25f, 0.5f}, 0.5f},
        {"strong decay", {3, 1, 4, 1, 5, 9, 2, 6}, std::vector<float>(8, 0.8f), 0.05f},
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

// The column pass, four columns at a time with the reciprocal estimate and
// the strip's last columns one by one, against the sum on random planes.
// 17 is a strip of 16 and one of 1; 23 ends in four columns and three.
TEST(EdgeAwareColumns, AgreesWithTheSumOnRandomPlanes) {
    std::mt19937 rng(1234);
    struct Size { uint32_t w, h; };
    for (Size s : {Size{1, 9}, Size{3, 2}, Size{4, 12}, Size{16, 7}, Size{17, 11},
                   Size{23, 30}, Size{40, 5}}) {
        TestPlane plane(s.w, s.h), weights(s.w, s.h);
        fillRandom(plane, rng, -8.0f, 3.0f);
        fillRandom(weights, rng, 0.0f, 1.0f);
        for (float a : {0.2f, 0.75f, 0.97f}) {
            TestPlane got = plane, want = plane;
            RowBuffer buffer(s.w, s.h);
            smoothColumns(got, weights, buffer, a);
            referenceColumns(want, weights, a);
            SCOPED_TRACE(::testing::Message() << s.w << " x " << s.h << " a " << a);
            expectPlanesNear(got, want, 1e-5);
        }
    }
}

// Padding beyond the width and rows below the height stay untouched.
TEST(EdgeAwareColumns, WritesOnlyInsideThePlane) {
    TestPlane plane(17, 6, 0.0f), weights(17, 6, 1.0f);
    for (float& v : plane.samples) v = 99.0f;
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 0; x < 17; ++x) plane.at(x, y) = float(x + y);
    RowBuffer buffer(17, 6);
    smoothColumns(plane, weights, buffer, 0.5f);
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 17; x < plane.desc.stride; ++x) EXPECT_EQ(plane.at(x, y), 99.0f);
}

// --- Edge weights -------------------------------------------------------------

ParamTable tableWithRange(int32_t range) {
    ParamTable t;
    setDefaultParamTable(t);
    t.dynamicRange.value = range;
    return t;
}

// The weights by their formula, in double precision apart from the clamp.
TestPlane referenceWeights(const TestPlane& analysis, int32_t range, double k) {
    const uint32_t w = analysis.desc.width, h = analysis.desc.height;
    const double c = logf(1.0f / float(range));
    auto v = [&](uint32_t x, uint32_t y) {
        double s = analysis.at(x, y);
        return s > c ? s : c;
    };
    std::vector<double> g(size_t(w) * h);
    double ms = 0.0;
    for (uint32_t y = 1; y + 1 < h; ++y)
        for (uint32_t x = 1; x + 1 < w; ++x) {
            double gx = (v(x - 1, y) - v(x + 1, y)) * 0.5, gy = (v(x, y - 1) - v(x, y + 1)) * 0.5;
            g[y * w + x] = sqrt(gx * gx + gy * gy);
            ms += (gx * gx + gy * gy) / double((w - 2) * (h - 2));
        }
    auto interior = [&](uint32_t x, uint32_t y) {
        x = x == 0 ? 1 : (x == w - 1 ? w - 2 : x);
        y = y == 0 ? 1 : (y == h - 1 ? h - 2 : y);
        return g[y * w + x];
    };
    const double q = -1.0 / (k * sqrt(ms));
    TestPlane out(w, h);
    double lo = 1.0, hi = 0.0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            double wt = 1.0 / (1.0 + exp(-25.0 * (tanh(interior(x, y) * q) + 0.5)));
            out.at(x, y) = float(wt);
            lo = wt < lo ? wt : lo;
            hi = wt > hi ? wt : hi;
        }
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) out.at(x, y) = float((out.at(x, y) - lo) / hi);
    return out;
}

TEST(EdgeWeights, FollowTheGradientFormula) {
    std::mt19937 rng(99);
    struct Case { uint32_t w, h; int32_t range; float k; };
    // Range 20 puts part of the plane below the clamp ln(1/20) = -3.0.
    for (Case c : {Case{3, 3, 3300, 1.5f}, Case{9, 7, 20, 1.5f}, Case{21, 18, 3300, 1.5f},
                   Case{12, 5, 1000000000, 0.7f}}) {
        TestPlane analysis(c.w, c.h), weights(c.w, c.h);
        fillRandom(analysis, rng, -5.0f, 1.0f);
        RowBuffer buffer(c.w, c.h);
        ParamTable table = tableWithRange(c.range);
        computeEdgeWeights(analysis.desc, weights.desc, buffer.desc, table, c.k);
        SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h << " range " << c.range);
        expectPlanesNear(weights, referenceWeights(analysis, c.range, c.k), 2e-5);
    }
}

TEST(EdgeWeights, BordersRepeatTheirNeighbours) {
    std::mt19937 rng(7);
    TestPlane analysis(11, 8), weights(11, 8);
    fillRandom(analysis, rng, -4.0f, 0.0f);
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

// The smallest weight becomes 0 and the largest (maxW - minW) / maxW; a step
// edge has weights near 0 along it and near the largest far from it.
TEST(EdgeWeights, StepEdgeIsCutAndTheRestKept) {
    TestPlane analysis(12, 10), weights(12, 10);
    for (uint32_t y = 0; y < 10; ++y)
        for (uint32_t x = 0; x < 12; ++x) analysis.at(x, y) = x < 6 ? -4.0f : -1.0f;
    RowBuffer buffer(12, 10);
    computeEdgeWeights(analysis.desc, weights.desc, buffer.desc, tableWithRange(3300), 1.5f);
    // Every interior pixel of columns 5 and 6 has g = 1.5; the rest 0. So
    // rms = 1.5 sqrt(2 / 10), raw weights 1 / (1 + e^(-25 (tanh(-g / (1.5 rms)) + 0.5))).
    const double rms = 1.5 * sqrt(0.2);
    const double atEdge = 1.0 / (1.0 + exp(-25.0 * (tanh(-1.5 / (1.5 * rms)) + 0.5)));
    const double flat = 1.0 / (1.0 + exp(-25.0 * 0.5));
    for (uint32_t y = 0; y < 10; ++y)
        for (uint32_t x = 0; x < 12; ++x) {
            double want = (x == 5 || x == 6) ? 0.0 : (flat - atEdge) / flat;
            EXPECT_NEAR(weights.at(x, y), want, 1e-6) << x << ", " << y;
        }
}

// A uniform ramp has the same gradient everywhere, so every weight is 0 after
// the normalisation; a flat plane (rms = 0) and planes without an interior
// get the same finite result.
TEST(EdgeWeights, EqualGradientsNormaliseToZero) {
    struct Case { const char* name; uint32_t w, h; bool ramp; };
    for (Case c : {Case{"ramp", 13, 9, true}, Case{"flat", 13, 9, false},
                   Case{"one row", 6, 1, true}, Case{"two columns", 2, 7, true},
                   Case{"one pixel", 1, 1, false}}) {
        TestPlane analysis(c.w, c.h), weights(c.w, c.h, 0.5f);
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x)
                analysis.at(x, y) = c.ramp ? 0.25f * float(x) + 0.125f * float(y) - 3.0f : -2.0f;
        RowBuffer buffer(c.w, c.h);
        computeEdgeWeights(analysis.desc, weights.desc, buffer.desc, tableWithRange(3300), 1.5f);
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x) EXPECT_EQ(weights.at(x, y), 0.0f) << c.name;
    }
}

// --- Passes ------------------------------------------------------------------

// Pre-smoothing of a ramp: weights 0, so rows then columns are the three-tap
// filter with a = 2^(-4/3), the half-life of 0.75 pixel.
TEST(EdgeAwarePrefilter, RampBecomesThreeTapSmoothing) {
    const uint32_t w = 19, h = 6;
    EngineContext ctx;
    memset(&ctx, 0, sizeof ctx);
    setDefaultParamTable(ctx.paramTable);
    TestPlane analysis(w, h), scratch(w, h, 0.5f), zero(w, h, 0.0f);
    RowBuffer buffer(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            analysis.at(x, y) = 0.25f * float(x) + 0.125f * float(y) - 3.0f;
    TestPlane want = analysis;
    ctx.analysisPlane = analysis.desc;
    ctx.scratchPlane = scratch.desc;
    ctx.rowBuffer = buffer.desc;
    edgeAwarePrefilter(ctx);

    const double a = pow(2.0, -4.0 / 3.0);
    referenceRows(want, zero, a);
    referenceColumns(want, zero, a);
    expectPlanesNear(scratch, zero, 0.0);
    expectPlanesNear(analysis, want, 2e-6);
}

TEST(EdgeAwareMultiScale, EightScalesForTheDefaultStart) {
    // Each value is exact to half a unit of its last written digit.
    struct Scale { double value, halfUnit; };
    const Scale want[kEdgeAwareScaleCount] = {
        {0.075, 5e-7},      {0.044689, 5e-7}, {0.026628, 5e-7},   {0.015866, 5e-7},
        {0.009454, 5e-7},   {0.005633, 5e-7}, {0.0033565, 5e-8},  {0.002875, 1e-9}};
    double got[kEdgeAwareScaleCount];
    edgeAwareScales(0.075f, got);
    for (int i = 0; i < kEdgeAwareScaleCount; ++i)
        EXPECT_NEAR(got[i], want[i].value, want[i].halfUnit) << i;
}

// A plane one sample high has no column to smooth, one sample wide no row:
// what is left shows which scales went to the rows and which to the columns.
TEST(EdgeAwareMultiScale, RowsTakeEvenScalesAndColumnsOdd) {
    const double scales[kEdgeAwareScaleCount] = {0.075,    0.044689, 0.026628,  0.015866,
                                                 0.009454, 0.005633, 0.0033565, 0.002875};
    std::mt19937 rng(5);
    for (Direction dir : {Direction::Rows, Direction::Columns}) {
        const bool rows = dir == Direction::Rows;
        const uint32_t n = 120;
        TestPlane plane(rows ? n : 1, rows ? 1 : n), weights(rows ? n : 1, rows ? 1 : n);
        fillRandom(plane, rng, -6.0f, 0.0f);
        fillRandom(weights, rng, 0.3f, 1.0f);
        TestPlane want = plane;
        RowBuffer buffer(n, n);
        smoothEdgeAwareMultiScale(plane.desc, weights.desc, buffer.desc, 0.075f);

        const double sizeTerm = (n + 1) * 0.25;
        for (int i = rows ? 0 : 1; i < kEdgeAwareScaleCount; i += 2) {
            const double a = pow(0.5, 1.0 / (sizeTerm * scales[i]));
            if (rows)
                referenceRows(want, weights, a);
            else
                referenceColumns(want, weights, a);
        }
        SCOPED_TRACE(rows ? "rows" : "columns");
        expectPlanesNear(plane, want, 2e-4);
    }
}

// Every pass keeps a constant plane constant, whatever the weights.
TEST(EdgeAwareMultiScale, ConstantPlaneStaysConstant) {
    std::mt19937 rng(11);
    TestPlane plane(37, 29, -1.25f), weights(37, 29);
    fillRandom(weights, rng, 0.0f, 1.0f);
    RowBuffer buffer(37, 29);
    smoothEdgeAwareMultiScale(plane.desc, weights.desc, buffer.desc, 0.075f);
    TestPlane want(37, 29, -1.25f);
    expectPlanesNear(plane, want, 2e-6);
}

}  // namespace
