// Four-wide helpers against the scalar functions they stand in for.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "simd.h"

namespace {

// Maps a float's bits to an integer that grows with the float's value, so the difference of two
// results counts the representable floats between them. Negative floats are sign-magnitude, so
// their pattern is reflected against INT32_MIN; -0.0f, whose bits equal INT32_MIN, maps to 0 just
// like +0.0f.
int64_t orderedBits(float f) {
    int32_t i;
    memcpy(&i, &f, sizeof i);
    return i < 0 ? int64_t(INT32_MIN) - i : i;
}

// Distance in units in the last place; NaN only matches NaN.
int64_t ulps(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
    if (a == b) return 0;
    // Kept in 64 bits because the two ends of the float range lie about 2^32 apart, which would
    // overflow a 32-bit difference.
    int64_t d = orderedBits(a) - orderedBits(b);
    return d < 0 ? -d : d;
}

// Feeds the input to the vector function four lanes at a time and compares each lane with the
// scalar function, failing any lane more than 4 ulps off and returning the largest distance seen.
// Elements past the last full group of four are never checked, so callers pad their inputs to a
// multiple of four.
template <class V, class S>
int64_t worstUlps(const std::vector<float>& in, V vec, S scalar) {
    int64_t worst = 0;
    for (size_t i = 0; i + 4 <= in.size(); i += 4) {
        float out[4];
        // Unaligned load and store, since a vector's data carries no 16-byte alignment.
        _mm_storeu_ps(out, vec(_mm_loadu_ps(&in[i])));
        for (int k = 0; k < 4; ++k) {
            int64_t d = ulps(out[k], scalar(in[i + k]));
            EXPECT_LE(d, 4) << "at " << in[i + k];
            if (d > worst) worst = d;
        }
    }
    return worst;
}

// A fixed seed gives the same inputs on every run, so a failure reproduces exactly.
std::vector<float> uniform(float lo, float hi, uint32_t seed, size_t n = 4000) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

TEST(Simd, LibraryExpStaysWithinFourUlpsOfExpf) {
    std::vector<float> expIn = uniform(-87.0f, 88.0f, 1);
    // Beyond the normal range: subnormal results, overflow.
    for (float x : {-100.0f, -88.0f, 0.0f, 89.0f, 1e-8f}) expIn.push_back(x);
    while (expIn.size() % 4) expIn.push_back(0.5f);
    // The returned worst distance is ignored here; failures come from the checks inside worstUlps.
    worstUlps(expIn, simd::exp4, expf);
}

// The inline polynomial forms over every range they can meet, each range a
// row: the normal results, the edges where results turn subnormal, vanish,
// overflow or saturate, and the edge values.
TEST(Simd, InlinePolynomialFormsStayWithinFourUlpsOverTheWholeRange) {
    struct Range { const char* what; float lo, hi; bool logSpaced; };
    // For a log-spaced range it draws uniformly between the logs of the ends and exponentiates, so
    // a range spanning many decades is sampled at every scale rather than almost only near hi;
    // such a range needs a positive lo. Both ends are appended because a uniform draw rarely hits
    // them.
    auto inputs = [](const Range& r, uint32_t seed) {
        std::vector<float> v = uniform(r.logSpaced ? logf(r.lo) : r.lo,
                                       r.logSpaced ? logf(r.hi) : r.hi, seed);
        if (r.logSpaced)
            for (float& x : v) x = expf(x);
        v.push_back(r.lo);
        v.push_back(r.hi);
        while (v.size() % 4) v.push_back(r.lo);
        return v;
    };
    struct Fn {
        const char* name;
        __m128 (*vec)(__m128);
        float (*scalar)(float);
        std::vector<Range> ranges;
        std::vector<float> edgeValues;
    };
    const std::vector<Range> expRanges = {{"gain map's arguments", -45.0f, 45.0f, false},
                                          {"normal results", -87.3f, 88.7f, false},
                                          {"near 0", -1e-3f, 1e-3f, false},
                                          {"subnormal results", -103.9f, -87.4f, false},
                                          {"underflow", -300.0f, -104.0f, false},
                                          {"overflow", 88.73f, 300.0f, false}};
    const std::vector<float> expEdgeValues = {
        0.0f,       -0.0f,    1e-30f,    -1e-30f, 88.72283f, 88.72284f, -87.33654f,
        -103.97208f, -103.27893f, INFINITY, -INFINITY, NAN, FLT_MAX, -FLT_MAX};
    const Fn fns[] = {
        {"exp", simd::expPoly, expf, expRanges, expEdgeValues},
        // The form for blocks beyond +-87 on its own, over every range.
        {"exp, wide form", simd::expPolyWide, expf, expRanges, expEdgeValues},
        {"log of positive normals", simd::logPolyPositive, logf,
         {{"whole normal range", 1.2e-38f, 3.3e38f, true}, {"near 1", 0.99f, 1.01f, false}},
         {1.0f, FLT_MIN, FLT_MAX, 0.70710677f, 0.7071068f, 1.4142135f, 1.4142137f}},
        {"tanh", simd::tanhPoly, tanhf,
         {{"main range", -12.0f, 12.0f, false},
          {"near 0", -1e-3f, 1e-3f, false},
          {"tiny", 1e-38f, 1e-4f, true},
          {"where the reduction starts", 0.1f, 0.9f, false},
          {"towards saturation", 8.0f, 9.5f, false},
          {"saturated", 9.5f, 1e30f, true}},
         {0.0f, -0.0f, 1e-40f, -1e-40f, 1.4e-45f, 0.17328679f, 0.5199f, 9.010913f, 10.0f,
          -10.0f, 20.0f, INFINITY, -INFINITY, NAN, FLT_MAX, -FLT_MAX}},
    };
    // Every range of every function takes the next seed, so rows get different inputs that still
    // repeat between runs.
    uint32_t seed = 20;
    for (const Fn& f : fns) {
        for (const Range& r : f.ranges) {
            SCOPED_TRACE(std::string(f.name) + ", " + r.what);
            std::vector<float> in = inputs(r, seed++);
            worstUlps(in, f.vec, f.scalar);
            // The negative half of the odd function.
            if (f.scalar == tanhf) {
                for (float& x : in) x = -x;
                worstUlps(in, f.vec, f.scalar);
            }
        }
        // This trace lasts to the end of the loop body, labelling both the edge-value check and
        // the zero-sign check.
        SCOPED_TRACE(std::string(f.name) + ", edge values");
        std::vector<float> sp = f.edgeValues;
        while (sp.size() % 4) sp.push_back(sp[0]);
        worstUlps(sp, f.vec, f.scalar);
        // The sign of a zero result shows too.
        for (size_t i = 0; i < sp.size(); i += 4) {
            float out[4];
            _mm_storeu_ps(out, f.vec(_mm_loadu_ps(&sp[i])));
            // Only lanes whose exact result is zero are checked for sign, e.g. tanhf(-0.0f) is
            // -0.0f. Here ulps gives 0 for either zero, so the earlier check cannot see a wrong
            // sign.
            for (int k = 0; k < 4; ++k)
                if (f.scalar(sp[i + k]) == 0.0f)
                    EXPECT_EQ(std::signbit(out[k]), std::signbit(f.scalar(sp[i + k])))
                        << sp[i + k];
        }
    }
}

TEST(Simd, RefinedEstimatesAreCloseToExactDivisionAndRoot) {
    // Exponentiating spreads the positive inputs from about e^-30 to e^30. Comparing r*x and
    // s/sqrtf(x) with 1 measures relative error, which stays meaningful at every scale.
    std::vector<float> in = uniform(-30.0f, 30.0f, 5);
    for (float& x : in) x = expf(x);
    for (size_t i = 0; i < in.size(); i += 4) {
        float r[4], s[4];
        __m128 v = _mm_loadu_ps(&in[i]);
        _mm_storeu_ps(r, simd::rcp4(v));
        _mm_storeu_ps(s, simd::sqrt4(v));
        for (int k = 0; k < 4; ++k) {
            float x = in[i + k];
            EXPECT_NEAR(r[k] * x, 1.0f, 1e-6f) << x;
            EXPECT_NEAR(s[k] / sqrtf(x), 1.0f, 1e-6f) << x;
        }
    }
    float z[4];
    _mm_storeu_ps(z, simd::sqrt4(_mm_setzero_ps()));
    // Zero is checked apart from the other inputs, since its expected result is exactly 0.0f.
    for (float v : z) EXPECT_EQ(v, 0.0f) << "the square root of 0 is 0, not NaN";
}

TEST(Simd, MinMaxFollowTheSameNanRuleInBothPaths) {
    struct Case { float a, b, mn, mx; };
    // The NaN row expects 3 from both min and max, so a NaN in the first operand must be dropped.
    const Case cases[] = {{1.0f, 2.0f, 1.0f, 2.0f}, {NAN, 3.0f, 3.0f, 3.0f},
                          {-0.0f, 0.0f, 0.0f, 0.0f}, {5.0f, -5.0f, -5.0f, 5.0f}};
    for (const Case& c : cases) {
        float vmn[4], vmx[4];
        // set1 fills all four lanes with the same value, so lane 0 alone stands for the vector
        // result.
        _mm_storeu_ps(vmn, simd::vmin(_mm_set1_ps(c.a), _mm_set1_ps(c.b)));
        _mm_storeu_ps(vmx, simd::vmax(_mm_set1_ps(c.a), _mm_set1_ps(c.b)));
        EXPECT_EQ(ulps(simd::vmin(c.a, c.b), c.mn), 0) << c.a << " " << c.b;
        EXPECT_EQ(ulps(simd::vmax(c.a, c.b), c.mx), 0) << c.a << " " << c.b;
        EXPECT_EQ(ulps(vmn[0], c.mn), 0);
        EXPECT_EQ(ulps(vmx[0], c.mx), 0);
    }
    // A NaN as second operand comes through.
    EXPECT_TRUE(std::isnan(simd::vmin(1.0f, NAN)));
}

TEST(Simd, RowMappingCoversHeadBodyAndTailInPlace) {
    // Row lengths 0 to 13 at start offsets 0 to 3 make the row begin and end at every position
    // within a group of four, with empty and shorter-than-four rows included.
    for (uint32_t n = 0; n < 14; ++n)
        for (uint32_t off = 0; off < 4; ++off) {
            // The -1 sentinels outside the row must survive, which checks that mapRow writes
            // nothing beyond its n elements.
            std::vector<float> a(32, -1.0f), b(32, 2.0f);
            for (uint32_t i = 0; i < n; ++i) a[off + i] = float(i);
            // The output is also the first input, so the mapping runs in place; element 3 becomes
            // 3*2+1 = 7.
            simd::mapRow(a.data() + off, n, [](auto x, auto y) { return x * y + 1.0f; },
                         a.data() + off, b.data() + off);
            for (uint32_t i = 0; i < 32; ++i) {
                bool inside = i >= off && i < off + n;
                EXPECT_EQ(a[i], inside ? float(i - off) * 2.0f + 1.0f : -1.0f) << n << "/" << off;
            }
        }
}

}  // namespace
