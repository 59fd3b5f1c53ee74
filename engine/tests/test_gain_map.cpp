// Gain map: the range term, the worked pixels, the edges of the logarithms'
// domain, and the on-the-fly expansion of the level planes.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "gain_map.h"
#include "params.h"
#include "plane_buffer.h"
#include "reference_stages.h"

namespace {

using namespace reference;

// Defaults with only the dynamic range changed, so R depends on dr alone here.
ParamTable tableFor(int32_t dr) {
    ParamTable t;
    setDefaultParamTable(t);
    t.dynamicRange.value = dr;
    return t;
}

// For example, dr = 3300: ln(0.999) - ln(3300) ≈ -0.0010 - 8.1017 = -8.1027, the V listed below.
float lowestFor(int32_t dr) { return logf(0.999f / float(dr)); }

TEST(GainMapTerms, RangeTermAndLowestTarget) {
    struct Case { int32_t dr; float R, V; };
    const Case cases[] = {{2, 1.947462f, -0.694148f},          {100, 5.859485f, -4.606171f},
                          {3300, 9.355992f, -8.102678f},       {10000, 12.163257f, -9.211341f},
                          {1000000, 22.802704f, -13.816511f},  {1000000000, 36.618217f, -20.724266f}};
    for (const Case& c : cases) {
        EXPECT_NEAR(computeRangeTerm(tableFor(c.dr)), c.R, 3e-6f) << c.dr;
        EXPECT_NEAR(lowestFor(c.dr), c.V, 3e-6f) << c.dr;
    }
}

// The six worked pixels at dr = 3300, each through the four-wide body and
// through the scalar tail (the row is run twice, shifted by four).
struct Pixel { float X, Y, D, L, O, gain; };
// Columns are black level X, white level Y, detail D, luminance L, the expected target O, and the
// gain exp(O - L). For example, the first row gives exp(-1.10669 + 3) ≈ 6.641.
const Pixel kWorked[] = {
    {-2.0f, -0.2f, -1.0f, -3.0f, -1.10669f, 6.64132f},
    {-2.0f, -0.2f, -2.5f, -3.0f, -7.61814f, 0.00987f},
    {-1.0f, -1.5f, -0.5f, -2.0f, -0.15153f, 6.35009f},
    {-2.0f, -0.2f, -1.0f, 0.0f, -0.000001f, 0.999999f},
    {-0.5f, 0.0f, -0.1f, -0.7f, -0.29484f, 1.49953f},
    {-3.0f, -0.1f, -0.05f, -6.0f, -1.60049f, 81.41069f},
};

TEST(GainMapRows, WorkedPixelsGiveTheirTargetsAndGains) {
    const ParamTable t = tableFor(3300);
    const float R = computeRangeTerm(t), V = lowestFor(3300);
    // Shifting by four rotates the row, so each worked pixel passes once through positions 0..3
    // (the four-wide body) and once through 4..5 (the scalar tail).
    for (uint32_t shift : {0u, 4u}) {
        for (int32_t preview : {1, 0}) {
            PlaneBuffer gain(6, 1, 1), lum(6, 1, 2);
            std::vector<float> X(6), Y(6);
            for (uint32_t i = 0; i < 6; ++i) {
                const Pixel& p = kWorked[(i + shift) % 6];
                X[i] = p.X;
                Y[i] = p.Y;
                // The gain plane holds D on input, and computeGainRow overwrites it in place with
                // the target or the gain.
                gain.at(i, 0) = p.D;
                lum.at(i, 0) = p.L;
            }
            // Preview 1 writes the target O, and preview 0 writes exp(O - L).
            computeGainRow(X.data(), Y.data(), gain.desc, lum.desc, 0, 6, R, preview, V);
            for (uint32_t i = 0; i < 6; ++i) {
                const Pixel& p = kWorked[(i + shift) % 6];
                if (preview)
                    EXPECT_NEAR(gain.at(i, 0), p.O, 1e-5f) << "pixel " << (i + shift) % 6;
                else
                    EXPECT_NEAR(gain.at(i, 0), p.gain, 1e-5f * fmaxf(1.0f, p.gain) + 1e-7f)
                        << "pixel " << (i + shift) % 6;
            }
            // Writes must stay within the row's six samples.
            EXPECT_TRUE(gain.outsideUntouched());
        }
    }
}

TEST(GainMapRows, EdgesOfTheLogarithmsDomain) {
    const ParamTable t = tableFor(3300);
    const float R = computeRangeTerm(t), V = lowestFor(3300);
    struct Case { float X, Y, D, L, g; };
    const Case cases[] = {
        // White level below the black level: g = 0 whatever the detail.
        {-1.0f, -1.5f, -0.2f, -2.0f, 0.0f},
        {-1.0f, -1.5f, -3.0f, -2.0f, 0.0f},
        {0.5f, 0.0f, -3.0f, -4.0f, 0.0f},   // e1 > 1 >= q, and e2 < e1
        {-0.7f, -0.7f, -0.7f, -1.0f, 0.0f}, // all equal: 0 / 0
        // Detail at or below the black level, white level above both: g = V.
        {-1.0f, -0.1f, -1.0f, -2.0f, V},
        {-1.0f, -0.1f, -7.0f, -5.0f, V},
        // A white level whose exp(8 Y) underflows: q = 0 <= e1, g = 0.
        {-20.0f, -14.0f, -0.5f, -3.0f, 0.0f},
    };
    // n counts the cases, so adding a case needs no other change.
    const uint32_t n = sizeof(cases) / sizeof(cases[0]);
    PlaneBuffer gain(n, 1), lum(n, 1);
    std::vector<float> X, Y;
    for (uint32_t i = 0; i < n; ++i) {
        X.push_back(cases[i].X);
        Y.push_back(cases[i].Y);
        gain.at(i, 0) = cases[i].D;
        lum.at(i, 0) = cases[i].L;
    }
    computeGainRow(X.data(), Y.data(), gain.desc, lum.desc, 0, n, R, 1, V);
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_NEAR(gain.at(i, 0), refOutput(cases[i].g, cases[i].L, R), 2e-5f) << "case " << i;
        // The 0/0 and underflow cases must still produce a finite number, never NaN or infinity.
        EXPECT_TRUE(std::isfinite(gain.at(i, 0)));
    }
}

// Each awkward pixel five times in a row: four through the four-wide body,
// one through the scalar tail; the two paths agree with the plain formula
// and with each other, in both modes.
TEST(GainMapRows, AwkwardPixelsAgreeInTheFourWideAndTheScalarPath) {
    // The largest range of the RangeTerm cases, which gives the deepest lowest target, V ≈ -20.72.
    const int32_t dr = 1000000000;
    const ParamTable t = tableFor(dr);
    const float R = computeRangeTerm(t), V = lowestFor(dr);
    struct Case { const char* what; float X, Y, D, L; };
    const Case cases[] = {
        {"white level below black", -1.0f, -1.5f, -0.2f, -2.0f},
        {"detail below black", -1.0f, -0.1f, -7.0f, -5.0f},
        {"detail equal to black", -1.0f, -0.1f, -1.0f, -2.0f},
        {"all equal", -0.7f, -0.7f, -0.7f, -1.0f},
        {"exp(8 Y) subnormal, white above black", -14.0f, -11.5f, -12.0f, -15.0f},
        {"exp(8 Y) at the smallest subnormals", -16.0f, -12.9f, -13.5f, -18.0f},
        {"exp(8 Y) zero", -20.0f, -14.0f, -0.5f, -3.0f},
        {"exp(8 Y) zero, black below white", -30.0f, -14.0f, -20.0f, -20.0f},
        {"white level above 1", -2.0f, 0.4f, -1.0f, -3.0f},
        {"L = 0", -2.0f, -0.2f, -1.0f, 0.0f},
        {"detail just above black", -3.0f, -0.1f, -2.99f, -6.0f},
        {"tiny move", -3.0f, -0.1f, -1.0f, -1e-7f},
        {"deep levels", -40.0f, -20.0f, -35.0f, -20.7f},
        {"L far below the target", -1.0f, -0.05f, -0.5f, -20.7f},
    };
    for (const Case& c : cases) {
        for (int32_t preview : {1, 0}) {
            SCOPED_TRACE(std::string(c.what) + (preview ? ", preview" : ", gains"));
            PlaneBuffer gain(5, 1, 1), lum(5, 1, 2);
            std::vector<float> X(5, c.X), Y(5, c.Y);
            for (uint32_t i = 0; i < 5; ++i) {
                gain.at(i, 0) = c.D;
                lum.at(i, 0) = c.L;
            }
            computeGainRow(X.data(), Y.data(), gain.desc, lum.desc, 0, 5, R, preview, V);
            // The reference target comes from refO, and the gain from exp(O - L).
            const float o = refO(c.X, c.Y, c.D, c.L, R, V);
            const float want = preview ? o : expf(o - c.L);
            for (uint32_t i = 0; i < 5; ++i) {
                EXPECT_TRUE(std::isfinite(gain.at(i, 0))) << i;
                EXPECT_NEAR(gain.at(i, 0), want, 2e-5f * fmaxf(1.0f, fabsf(want))) << i;
                // Each sample is also compared with sample 4, the one the scalar tail produced, so
                // the two paths agree with each other as well as with the formula.
                EXPECT_NEAR(gain.at(i, 0), gain.at(4, 0), 2e-5f * fmaxf(1.0f, fabsf(want))) << i;
            }
            EXPECT_TRUE(gain.outsideUntouched());
        }
    }
}

TEST(GainMapRows, RandomRowsAgreeWithThePlainFormulaAtAnyAlignment) {
    // White levels down to -13 take both forms of the linear white level
    // (8 Y below the normal floats from -10.9 on).
    const ParamTable t = tableFor(20000);
    const float R = computeRangeTerm(t), V = lowestFor(20000);
    // A fixed seed makes a failing row reproduce.
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> xs(-6.0f, 0.5f), ys(-13.0f, 0.5f), ds(-3.0f, 0.0f),
        ls(-9.9f, 0.0f);
    // Widths 1 and 7 are short enough for the tail to matter, 64 is a multiple of four, and 67 and
    // 203 leave a tail of three.
    for (uint32_t n : {1u, 7u, 64u, 67u, 203u}) {
        for (int32_t preview : {1, 0}) {
            // n % 4 changes the gain buffer's third argument with the width, matching the
            // alignments the test name refers to.
            PlaneBuffer gain(n, 1, n % 4), lum(n, 1, 1);
            std::vector<float> X(n), Y(n), D(n), L(n);
            for (uint32_t i = 0; i < n; ++i) {
                X[i] = xs(gen);
                Y[i] = ys(gen);
                gain.at(i, 0) = D[i] = ds(gen);
                lum.at(i, 0) = L[i] = ls(gen);
            }
            computeGainRow(X.data(), Y.data(), gain.desc, lum.desc, 0, n, R, preview, V);
            for (uint32_t i = 0; i < n; ++i) {
                float o = refO(X[i], Y[i], D[i], L[i], R, V);
                float want = preview ? o : expf(o - L[i]);
                ASSERT_NEAR(gain.at(i, 0), want, 2e-5f * fmaxf(1.0f, fabsf(want)))
                    << n << " at " << i << " X " << X[i] << " Y " << Y[i];
            }
            EXPECT_TRUE(gain.outsideUntouched());
        }
    }
}

// ---- whole planes ------------------------------------------------------------

struct GainPlanes {
    PlaneBuffer gain, lum, black, white, rows;
    // Level planes are a quarter of the size, rounded up: 13 x 11 gives 4 x 3. The row scratch
    // holds 16 level-plane strides plus 8 gain strides, and the test checks that nothing is
    // written past it.
    GainPlanes(uint32_t w, uint32_t h)
        : gain(w, h, 1), lum(w, h), black((w + 3) / 4, (h + 3) / 4, 2),
          white((w + 3) / 4, (h + 3) / 4, 3),
          rows(16 * black.desc.stride + 8 * gain.desc.stride, 1) {}
    void run(const ParamTable& t) {
        // Always run with preview 0, so the plane ends up holding gains.
        computeGainMapFull(gain.desc, lum.desc, rows.desc.data, black.desc, white.desc, t, 0);
    }
};

TEST(GainMapPlanes, FullSizeExpandsTheLevelsTwiceWithoutCutting) {
    struct Case { uint32_t w, h; bool constant; };
    // 13 x 11: levels 4 x 3, intermediate 8 x 6, expanded 16 x 12 of which
    // 13 x 11 are used; column 12 comes from the 16-column expansion.
    // Constant levels come through as those constants; below 5 pixels the
    // level planes are one sample wide or high and are taken as constant in
    // that direction.
    const Case cases[] = {{13, 11, false}, {5, 5, false}, {16, 16, false}, {9, 7, false},
                          {37, 22, false}, {8, 9, false}, {5, 5, true},    {6, 13, true},
                          {3, 3, true},    {4, 1, true},  {1, 1, true},    {2, 7, true}};
    const ParamTable t = tableFor(3300);
    const float R = computeRangeTerm(t), V = lowestFor(3300);
    for (const Case& c : cases) {
        GainPlanes p(c.w, c.h);
        p.lum.fillRandom(c.w + c.h, -8.0f, 0.0f);
        p.gain.fillRandom(c.w * c.h, -2.0f, 0.0f);
        p.black.fillRandom(c.w, -4.0f, -1.0f);
        p.white.fillRandom(c.h, -1.0f, 0.0f);
        if (c.constant) {
            p.black.fill([](uint32_t, uint32_t) { return -2.5f; });
            p.white.fill([](uint32_t, uint32_t) { return -0.3f; });
        }
        // Two separable reference expansions, each doubling the level grid, give the
        // full-resolution black and white levels the engine must match.
        Grid X = separable(separable(gridOf(p.black), refExpand), refExpand);
        Grid Y = separable(separable(gridOf(p.white), refExpand), refExpand);
        Grid D = gridOf(p.gain), L = gridOf(p.lum);
        p.run(t);
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x) {
                // Constant levels are compared with the constants themselves, not with the
                // reference expansion.
                float xv = c.constant ? -2.5f : X[y][x], yv = c.constant ? -0.3f : Y[y][x];
                float want = expf(refO(xv, yv, D[y][x], L[y][x], R, V) - L[y][x]);
                ASSERT_NEAR(p.gain.at(x, y), want, 3e-5f * want) << c.w << "x" << c.h << " " << x
                                                                 << "," << y;
            }
        EXPECT_TRUE(p.gain.outsideUntouched());
        // The expansion's scratch rows must fit inside the size GainPlanes gives them.
        EXPECT_TRUE(p.rows.outsideUntouched());
    }
}

TEST(GainMapPlanes, DirectModeKeepsTargetsOrGains) {
    const ParamTable t = tableFor(3300);
    for (int32_t preview : {1, 0}) {
        // In direct mode the level planes have the image's own size, so no expansion happens and
        // the worked values apply unchanged.
        PlaneBuffer gain(6, 1), lum(6, 1), black(6, 1, 1), white(6, 1, 2);
        for (uint32_t i = 0; i < 6; ++i) {
            black.at(i, 0) = kWorked[i].X;
            white.at(i, 0) = kWorked[i].Y;
            gain.at(i, 0) = kWorked[i].D;
            lum.at(i, 0) = kWorked[i].L;
        }
        computeGainMapDirect(gain.desc, lum.desc, black.desc, white.desc, t, preview);
        for (uint32_t i = 0; i < 6; ++i) {
            float want = preview ? kWorked[i].O : kWorked[i].gain;
            EXPECT_NEAR(gain.at(i, 0), want, 1e-5f * fmaxf(1.0f, want) + 1e-7f);
        }
        EXPECT_TRUE(gain.outsideUntouched());
    }
}

}  // namespace
