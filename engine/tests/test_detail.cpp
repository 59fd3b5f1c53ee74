// Detail plane: the smoothing, the per-pixel formulas, the histogram level and
// the fused stage against a plain whole-plane rendering of the same steps.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <cstdlib>
#include <vector>

#include "context.h"
#include "detail.h"
#include "params.h"
#include "plane_buffer.h"

namespace {

ParamTable defaults() {
    ParamTable t;
    setDefaultParamTable(t);
    return t;
}

// ---- plain reference of the whole-plane order -------------------------------

struct RefPlane {
    uint32_t w, h;
    std::vector<float> v;
    float& at(uint32_t x, uint32_t y) { return v[size_t(y) * w + x]; }
};

void refSmooth(RefPlane& p, float a, bool topDownFirst) {
    float b = 1.0f - a;
    for (uint32_t y = 0; y < p.h; ++y) {
        for (uint32_t i = 1; i < p.w; ++i) p.at(i, y) = a * p.at(i - 1, y) + b * p.at(i, y);
        for (int i = int(p.w) - 2; i >= 0; --i) p.at(i, y) = a * p.at(i + 1, y) + b * p.at(i, y);
    }
    for (int pass = 0; pass < 2; ++pass) {
        bool down = (pass == 0) == topDownFirst;
        for (uint32_t x = 0; x < p.w; ++x) {
            if (down)
                for (uint32_t r = 1; r < p.h; ++r) p.at(x, r) = a * p.at(x, r - 1) + b * p.at(x, r);
            else
                for (int r = int(p.h) - 2; r >= 0; --r)
                    p.at(x, r) = a * p.at(x, r + 1) + b * p.at(x, r);
        }
    }
}

double refMean(RefPlane& p) {
    double total = 0;
    for (uint32_t y = 0; y < p.h; ++y) {
        double s = 0;
        for (uint32_t x = 0; x < p.w; ++x) s += p.at(x, y);
        total += s / p.w;
    }
    return total / p.h;
}

float refCoefficient(uint32_t w, uint32_t h, float s) {
    float n = float(w + h) * 0.25f * s;
    return 1.0f / float(exp(log(2.0) / double(n)));
}

float refG(float L, float D, float S) {
    const float k = 0.999999f;
    float z = (fminf(fmaxf(S, k), 1.4f) - k) * -0.75f;
    float t = fminf(fmaxf(z * expf(L) + k, 0.7f), k);
    float p = powf(t, 1.24f);
    float d = D / (p * S);
    float sgn = d > 0 ? 1.0f : -1.0f;
    return d - ((0.25f * d * 0.25f) * sgn * d);
}

struct RefResult {
    std::vector<float> g, s;
    float level;
};

RefResult refDetail(const PlaneBuffer& in, const ParamTable& t) {
    uint32_t w = in.desc.width, h = in.desc.height;
    RefPlane L{w, h, in.samples()};
    double m = refMean(L);
    float am = refCoefficient(w, h, t.meanScale.value);
    float av = refCoefficient(w, h, t.varianceScale.value);
    RefPlane Ls = L;
    refSmooth(Ls, am, true);
    float gw = t.globalWeight.value, sw = t.surroundWeight.value;
    float c1 = (1 - gw) * sw, c2 = 1 - sw, sg = sw * gw;
    float c0 = float(m * sg);
    RefPlane D = L, D2 = L;
    for (size_t i = 0; i < L.v.size(); ++i) {
        float B = c1 * Ls.v[i] + c0 + c2 * L.v[i];
        D.v[i] = L.v[i] - B;
        D2.v[i] = D.v[i] * D.v[i];
    }
    double v = refMean(D2);
    RefPlane Vd = D2;
    refSmooth(Vd, av, false);
    float vsg = float(v * sg);
    RefResult r;
    std::vector<uint32_t> bins(1000, 0);
    for (size_t i = 0; i < L.v.size(); ++i) {
        float S = sqrtf(c1 * Vd.v[i] + vsg + c2 * D2.v[i]);
        float G = refG(L.v[i], D.v[i], S);
        r.g.push_back(G);
        r.s.push_back(S);
        int j = int((G + 4) * 125);
        bins[j > 999 ? 999 : j]++;
    }
    float N = fmaxf(1.0f, (float(h) * float(w)) * 0.0009999871f);
    float sum = 0;
    int k = 999;
    for (; k >= 0; --k) {
        sum += float(bins[k]);
        if (sum >= N) break;
    }
    r.level = float(k - 1) * 0.008f - 4.0f;
    return r;
}

// ---- coefficient and smoothing ---------------------------------------------

TEST(DetailSmoothing, CoefficientHalvesAnImpulseAfterNSamples) {
    struct Case { uint32_t w, h; float s; };
    const Case cases[] = {{6000, 5000, 0.240001f}, {3, 3, 0.1f}, {1, 2, 0.38f}, {640, 480, 0.2f}};
    for (const Case& c : cases) {
        double n = double(float(c.w + c.h) * 0.25f * c.s);
        float a = smoothingCoefficient(c.w, c.h, c.s);
        EXPECT_NEAR(a, pow(2.0, -1.0 / n), 2e-7) << c.w << "x" << c.h;
        EXPECT_EQ(a, refCoefficient(c.w, c.h, c.s));
    }
}

TEST(DetailSmoothing, TwoRowsAndOneColumnFollowTheColumnOrder) {
    // One pixel wide: the row passes change nothing; the first column pass
    // changes only the row it moves towards, the second only the other.
    const float a = 0.25f, b = 0.75f;
    const float down = a * 4.0f + b * 8.0f, up = a * 8.0f + b * 4.0f;
    struct Case { ColumnOrder order; float row0, row1; };
    const Case cases[] = {{ColumnOrder::TopDownThenBottomUp, a * down + b * 4.0f, down},
                          {ColumnOrder::BottomUpThenTopDown, up, a * up + b * 8.0f}};
    for (const Case& c : cases) {
        PlaneBuffer p(1, 2);
        p.at(0, 0) = 4.0f;
        p.at(0, 1) = 8.0f;
        smoothPlaneRecursive(p.desc, a, c.order);
        EXPECT_EQ(p.at(0, 0), c.row0);
        EXPECT_EQ(p.at(0, 1), c.row1);
        EXPECT_TRUE(p.outsideUntouched());
    }
}

TEST(DetailSmoothing, AgreesWithPlainPassesOnAwkwardSizes) {
    struct Case { uint32_t w, h, offset; bool topDown; };
    const Case cases[] = {{1, 1, 0, true},  {1, 7, 1, false}, {7, 1, 0, true},
                          {5, 5, 3, false}, {17, 9, 1, true}, {33, 6, 2, false},
                          {64, 13, 0, true}};
    for (const Case& c : cases) {
        PlaneBuffer p(c.w, c.h, c.offset);
        p.fillRandom(c.w * 31 + c.h, -3.0f, 2.0f);
        RefPlane r{c.w, c.h, p.samples()};
        float a = 0.8f;
        smoothPlaneRecursive(p.desc, a,
                             c.topDown ? ColumnOrder::TopDownThenBottomUp
                                       : ColumnOrder::BottomUpThenTopDown);
        refSmooth(r, a, c.topDown);
        EXPECT_EQ(p.samples(), r.v) << c.w << "x" << c.h;
        EXPECT_TRUE(p.outsideUntouched());
    }
}

TEST(DetailSmoothing, MeanAveragesTheRowMeans) {
    PlaneBuffer p(3, 2, 1);
    p.fill([](uint32_t x, uint32_t y) { return float(x + 3 * y); });  // 0..5
    EXPECT_DOUBLE_EQ(planeMean(p.desc), 2.5);
}

// ---- the per-pixel formulas ------------------------------------------------

TEST(DetailKernel, BoostFactorAndCompressionAtTheirLimits) {
    const float pMax = powf(0.999999f, 1.24f), pMin = powf(0.7f, 1.24f);
    EXPECT_NEAR(pMax, 0.9999988f, 1e-7f);
    EXPECT_NEAR(pMin, 0.6426f, 1e-4f);
    struct Case { float L, D, S, d; };
    const Case cases[] = {
        {3.0f, 1.0f, 0.5f, 1.0f / (pMax * 0.5f)},     // S below 1: no boost, any L
        {-2.0f, -0.7f, 0.999f, -0.7f / (pMax * 0.999f)},
        {0.0f, 1.0f, 2.0f, 1.0f / (pMin * 2.0f)},     // S above 1.4 at L = 0: strongest
        {0.0f, 0.0f, 1.2f, 0.0f},                     // d = 0 gives G = 0
        {-1.0f, 4.0f * pMax, 0.5f, 8.0f},             // d = 8 gives G = 4
        {1.0f, 0.0f, 0.0f, 0.0f},                     // flat: 0 / 0 becomes 0
    };
    for (const Case& c : cases) {
        float expected = c.d - (c.d > 0 ? 1.0f : -1.0f) * c.d * c.d / 16.0f;
        // Five copies so the four-wide body and the tail both see the case.
        std::vector<float> l(5, c.L), d(5, c.D), s(5, c.S), g(5, 99.0f), gs(5, 99.0f);
        detailRowKernel(l.data(), d.data(), s.data(), g.data(), 5);
        detailRowKernelScalar(l.data(), d.data(), s.data(), gs.data(), 5);
        for (int i = 0; i < 5; ++i) {
            EXPECT_NEAR(g[i], expected, 2e-6f) << c.L << " " << c.D << " " << c.S;
            EXPECT_NEAR(gs[i], expected, 1e-6f) << c.L << " " << c.D << " " << c.S;
        }
    }
}

TEST(DetailKernel, BoostPowerStaysWithinFourUlpsOfPowfOverItsRange) {
    // Every float from 0.7 to 0.999999 (a stride of 5 keeps the sweep short
    // while every low bit pattern still occurs), both ends included.
    const float lo = 0.7f, hi = 0.999999f;
    auto bits = [](float v) { int32_t b; memcpy(&b, &v, 4); return b; };
    auto ofBits = [](int32_t b) { float v; memcpy(&v, &b, 4); return v; };
    std::vector<float> in;
    for (int32_t b = bits(lo); b < bits(hi); b += 5) in.push_back(ofBits(b));
    in.push_back(hi);
    while (in.size() % 4) in.push_back(hi);
    int64_t worst = 0;
    float worstAt = 0.0f;
    for (size_t i = 0; i < in.size(); i += 4) {
        alignas(16) float out[4];
        _mm_store_ps(out, boostPower4(_mm_loadu_ps(&in[i])));
        for (int k = 0; k < 4; ++k) {
            int64_t d = std::abs(int64_t(bits(out[k])) - bits(powf(in[i + k], 1.24f)));
            if (d > worst) worst = d, worstAt = in[i + k];
        }
    }
    EXPECT_LE(worst, 4) << "at t = " << worstAt;
}

TEST(DetailKernel, VectorPathAgreesWithScalarOnRandomRows) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> ld(-8.0f, 2.0f), dd(-1.5f, 1.5f), sd(0.2f, 2.5f);
    const uint32_t n = 203;
    std::vector<float> l(n + 1), d(n + 1), s(n + 1), g(n + 1), gs(n + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        l[i] = ld(gen);
        s[i] = sd(gen);
        d[i] = dd(gen) * s[i];
    }
    // Start one sample in, off the 16-byte boundary.
    detailRowKernel(l.data() + 1, d.data() + 1, s.data() + 1, g.data() + 1, n);
    detailRowKernelScalar(l.data() + 1, d.data() + 1, s.data() + 1, gs.data() + 1, n);
    for (uint32_t i = 1; i <= n; ++i) EXPECT_NEAR(g[i], gs[i], 4e-6f * (1 + fabsf(gs[i])));
}

TEST(DetailKernel, OutOfRangeQuotientsStayInsideTheBins) {
    // A surround weight of 1 can drive d beyond 8; G keeps within [-4, 4].
    std::vector<float> l(4, 0.0f), d = {100.0f, -100.0f, 1e30f, -1e30f}, s(4, 1e-20f), g(4);
    detailRowKernel(l.data(), d.data(), s.data(), g.data(), 4);
    for (float v : g) {
        EXPECT_GE(v, -4.0f);
        EXPECT_LE(v, 4.0f);
    }
}

// ---- histogram and level ---------------------------------------------------

TEST(DetailLevel, BinsOfTheLimitsAndOfNonFiniteValues) {
    struct Case { float g; uint32_t bin; };
    const Case cases[] = {{4.0f, 999},  {-4.0f, 0},    {0.0f, 500},       {3.999f, 999},
                          {-3.993f, 0}, {-3.99f, 1},  {-7.0f, 0},        {9.0f, 999},
                          {NAN, 0},     {INFINITY, 999}, {-INFINITY, 0}};
    for (const Case& c : cases) {
        std::vector<uint32_t> bins(1000, 0);
        countDetailRow(&c.g, 1, bins.data());
        EXPECT_EQ(bins[c.bin], 1u) << c.g;
    }
}

TEST(DetailLevel, LevelIsOneBinBelowTheBinThatReachesTheCount) {
    struct Case {
        uint32_t w, h;
        std::vector<std::pair<int, uint32_t>> counts;
        float level;
    };
    const Case cases[] = {
        // 3 x 3: N = 1, the largest value decides.
        {3, 3, {{999, 1}, {500, 8}}, 998 * 0.008f - 4.0f},
        {3, 3, {{700, 1}, {10, 8}}, 699 * 0.008f - 4.0f},
        // Only bin 0 reaches the count.
        {3, 3, {{0, 9}}, -4.008f},
        // N = 29999.81 with the factor 0.0009999871; 0.001 would need 30000.2.
        {150001, 200, {{999, 29999}, {998, 1}, {997, 1}}, 997 * 0.008f - 4.0f},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> bins(1000, 0);
        for (auto& kv : c.counts) bins[kv.first] = kv.second;
        EXPECT_FLOAT_EQ(detailLevelFromHistogram(bins.data(), c.w, c.h), c.level);
    }
}

// ---- the fused stage -------------------------------------------------------

struct StagePlanes {
    PlaneBuffer analysis, gain, deviation, rows;
    // rowWords 0: the row buffer the context lays out for this size.
    StagePlanes(uint32_t w, uint32_t h, uint32_t off, uint32_t rowWords = 0)
        : analysis(w, h, off), gain(w, h, off ? off + 1 : 0), deviation(w, h, off),
          rows(rowWords ? rowWords : w * 32 > 1000 ? w * 32 : 1000, 1) {}
    float run(const ParamTable& t) {
        return computeDetailPlaneBasic(analysis.desc, gain.desc, deviation.desc, rows.desc, t);
    }
};

TEST(DetailStage, FusedStageAgreesWithThePlainSteps) {
    // Rows go in groups of eight and four and one at a time, columns in
    // blocks of four and one at a time; a row buffer of the least size (1000
    // words) takes every row one at a time.
    struct Case { uint32_t w, h, offset; float sw, gw; uint32_t rowWords = 0; };
    const Case cases[] = {{3, 3, 0, 0.9f, 0.7f},    {1, 2, 1, 0.9f, 0.7f},
                          {2, 13, 1, 0.9f, 0.7f},   {1, 12, 0, 0.8f, 0.5f},
                          {120, 13, 2, 0.9f, 0.7f, 1000},
                          {5, 2, 0, 0.7f, 0.4f},    {13, 9, 1, 0.99f, 1.0f},
                          {17, 11, 3, 0.8f, 0.5f},  {33, 7, 2, 0.9f, 0.7f},
                          {64, 35, 0, 0.95f, 0.9f}, {101, 6, 1, 0.7f, 1.0f},
                          {130, 5, 2, 0.9f, 0.7f},   // room for four histograms
                          {23, 12, 1, 0.9f, 0.7f},   {46, 20, 3, 0.8f, 0.6f}};
    for (const Case& c : cases) {
        ParamTable t = defaults();
        t.surroundWeight.value = c.sw;
        t.globalWeight.value = c.gw;
        StagePlanes p(c.w, c.h, c.offset, c.rowWords);
        p.analysis.fillRandom(c.w * 7 + c.h, -8.0f, 0.0f);
        RefResult ref = refDetail(p.analysis, t);
        std::vector<float> before = p.analysis.samples();
        float level = p.run(t);
        std::vector<float> g = p.gain.samples();
        for (size_t i = 0; i < g.size(); ++i)
            ASSERT_NEAR(g[i], ref.g[i], 2e-5f * (1 + fabsf(ref.g[i])))
                << c.w << "x" << c.h << " at " << i;
        // The local deviation stays behind in the deviation plane.
        std::vector<float> dev = p.deviation.samples();
        for (size_t i = 0; i < dev.size(); ++i)
            ASSERT_NEAR(dev[i], ref.s[i], 2e-6f * (1 + ref.s[i])) << c.w << "x" << c.h << " at " << i;
        EXPECT_FLOAT_EQ(level, ref.level) << c.w << "x" << c.h;
        EXPECT_EQ(p.analysis.samples(), before);
        EXPECT_TRUE(p.gain.outsideUntouched());
        EXPECT_TRUE(p.deviation.outsideUntouched());
        EXPECT_TRUE(p.rows.outsideUntouched());
        // A second run on the same analysis gives the same result.
        EXPECT_EQ(p.run(t), level);
        EXPECT_EQ(p.gain.samples(), g);
    }
}

TEST(DetailStage, ValuesAtTheTopLimitCountInTheTopBin) {
    // k raised pixels among N on a flat plane, surround and global weights 1:
    // B is the mean, S the root of the mean of D^2, so a raised pixel has
    // d = sqrt((N - k) / k) / p = 8 / p with N = 65 k, and G = d - d^2 / 16
    // rounds to the top of [-4, 4]. Raised pixels in every lane of a block
    // of four, with four histograms and with one.
    const uint32_t w = 130, h = 10;  // N = 1300, k = 20
    for (uint32_t rowWords : {0u, 1000u}) {
        ParamTable t = defaults();
        t.surroundWeight.value = 1.0f;
        t.globalWeight.value = 1.0f;
        StagePlanes p(w, h, 1, rowWords);
        auto raised = [](uint32_t x, uint32_t y) { return y % 5 == 0 && (x * 7 + y) % 13 == 0; };
        uint32_t k = 0;
        p.analysis.fill([&](uint32_t x, uint32_t y) {
            k += raised(x, y);
            return raised(x, y) ? -2.5f : -3.0f;
        });
        ASSERT_EQ(k, 20u);
        RefResult ref = refDetail(p.analysis, t);
        const float level = p.run(t);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                if (raised(x, y)) EXPECT_GT(p.gain.at(x, y), 3.9999f) << x << ", " << y;
        EXPECT_FLOAT_EQ(ref.level, 998 * 0.008f - 4.0f);
        EXPECT_FLOAT_EQ(level, ref.level) << rowWords;
    }
}

TEST(DetailStage, FlatAndSingleRowPlanesStayFinite) {
    struct Case { uint32_t w, h; bool flat; };
    // Flat at L = 0: the base is exactly 0, so D = 0 and S = 0 everywhere, G
    // = 0 and every value sits in bin 500; a single row has no column passes.
    const Case cases[] = {{9, 9, true}, {1, 1, true}, {7, 1, false}, {1, 1, false}, {6, 4, true}};
    for (const Case& c : cases) {
        StagePlanes p(c.w, c.h, 1);
        if (c.flat)
            p.analysis.fill([](uint32_t, uint32_t) { return 0.0f; });
        else
            p.analysis.fillRandom(c.w, -5.0f, 0.0f);
        float level = p.run(defaults());
        for (float v : p.gain.samples()) {
            EXPECT_TRUE(v >= -4.0f && v <= 4.0f) << v;
            if (c.flat) EXPECT_EQ(v, 0.0f);
        }
        if (c.flat) EXPECT_FLOAT_EQ(level, 499 * 0.008f - 4.0f);
        EXPECT_TRUE(level >= -4.008f && level <= 3.984f);
        EXPECT_TRUE(p.gain.outsideUntouched());
        EXPECT_TRUE(p.deviation.outsideUntouched());
    }
}

}  // namespace
