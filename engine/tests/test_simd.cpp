// Four-wide helpers against the scalar functions they stand in for.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "simd.h"

namespace {

int64_t orderedBits(float f) {
    int32_t i;
    memcpy(&i, &f, sizeof i);
    return i < 0 ? int64_t(INT32_MIN) - i : i;
}

// Distance in units in the last place; NaN only matches NaN.
int64_t ulps(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
    if (a == b) return 0;
    int64_t d = orderedBits(a) - orderedBits(b);
    return d < 0 ? -d : d;
}

template <class V, class S>
int64_t worstUlps(const std::vector<float>& in, V vec, S scalar) {
    int64_t worst = 0;
    for (size_t i = 0; i + 4 <= in.size(); i += 4) {
        float out[4];
        _mm_storeu_ps(out, vec(_mm_loadu_ps(&in[i])));
        for (int k = 0; k < 4; ++k) {
            int64_t d = ulps(out[k], scalar(in[i + k]));
            EXPECT_LE(d, 4) << "at " << in[i + k];
            if (d > worst) worst = d;
        }
    }
    return worst;
}

std::vector<float> uniform(float lo, float hi, uint32_t seed, size_t n = 4000) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

TEST(Simd, TranscendentalsStayWithinFourUlpsOfTheScalarFunctions) {
    std::vector<float> expIn = uniform(-87.0f, 88.0f, 1);
    // Beyond the normal range: subnormal results, overflow.
    for (float x : {-100.0f, -88.0f, 0.0f, 89.0f, 1e-8f}) expIn.push_back(x);
    while (expIn.size() % 4) expIn.push_back(0.5f);
    worstUlps(expIn, simd::exp4, expf);

    std::vector<float> logIn = uniform(-69.0f, 69.0f, 2);
    for (float& x : logIn) x = expf(x);
    for (float x : {0.0f, -1.0f, INFINITY, 1.0f, 1e-40f, FLT_MIN, NAN, 0.999999f})
        logIn.push_back(x);
    while (logIn.size() % 4) logIn.push_back(2.0f);
    worstUlps(logIn, simd::log4, logf);

    std::vector<float> tanhIn = uniform(-12.0f, 12.0f, 3);
    for (float x : {0.0f, -0.0f, 1e-20f, 0.625f, -0.625f, 40.0f, -1e6f, INFINITY, -INFINITY, NAN})
        tanhIn.push_back(x);
    while (tanhIn.size() % 4) tanhIn.push_back(0.1f);
    worstUlps(tanhIn, simd::tanh4, tanhf);

    // The exponents the engine raises to: 1.24 and 0.125, and others.
    for (float y : {1.24f, 0.125f, 2.0f, -1.5f}) {
        std::vector<float> base = uniform(0.0f, 2.0f, 4);
        base.push_back(0.0f);
        base.push_back(1.0f);
        while (base.size() % 4) base.push_back(0.7f);
        worstUlps(base, [y](__m128 x) { return simd::pow4(x, _mm_set1_ps(y)); },
                  [y](float x) { return powf(x, y); });
    }
}

TEST(Simd, RefinedEstimatesAreCloseToExactDivisionAndRoot) {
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
    for (float v : z) EXPECT_EQ(v, 0.0f) << "the square root of 0 is 0, not NaN";
}

TEST(Simd, MinMaxFollowTheSameNanRuleInBothPaths) {
    struct Case { float a, b, mn, mx; };
    const Case cases[] = {{1.0f, 2.0f, 1.0f, 2.0f}, {NAN, 3.0f, 3.0f, 3.0f},
                          {-0.0f, 0.0f, 0.0f, 0.0f}, {5.0f, -5.0f, -5.0f, 5.0f}};
    for (const Case& c : cases) {
        float vmn[4], vmx[4];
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
    for (uint32_t n = 0; n < 14; ++n)
        for (uint32_t off = 0; off < 4; ++off) {
            std::vector<float> a(32, -1.0f), b(32, 2.0f);
            for (uint32_t i = 0; i < n; ++i) a[off + i] = float(i);
            simd::mapRow(a.data() + off, n, [](auto x, auto y) { return x * y + 1.0f; },
                         a.data() + off, b.data() + off);
            for (uint32_t i = 0; i < 32; ++i) {
                bool inside = i >= off && i < off + n;
                EXPECT_EQ(a[i], inside ? float(i - off) * 2.0f + 1.0f : -1.0f) << n << "/" << off;
            }
        }
}

}  // namespace
