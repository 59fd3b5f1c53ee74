// Pyramid passes: the morphological steps, the recursion and its bottom, the
// blends and the mean restoration, against a plain whole-level rendering.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <vector>

#include "params.h"
#include "plane_buffer.h"
#include "reference_stages.h"
#include "pyramid.h"

namespace {

using namespace reference;

// Starts from the default parameter table and overrides only the nonlinearMerge flag, so the cases
// that use it differ in that one setting.
ParamTable table(int32_t nonlinear) {
    ParamTable t;
    setDefaultParamTable(t);
    t.nonlinearMerge = nonlinear;
    return t;
}

// A level with its scratch region and row buffer, each guarded.
struct PassPlanes {
    PlaneBuffer level, scratch, rows;
    // The scratch plane gets 2h + 16 rows and a last argument that grows with w rounded up to 16.
    // The row buffer is one row of 8 times that rounded width plus 64 samples. For w = 17 the
    // width rounds to 32, which gives 48 and 320.
    PassPlanes(uint32_t w, uint32_t h, uint32_t off)
        : level(w, h, off), scratch(16, 2 * h + 16, 0, 16 + 16 * ((w + 15) / 16)),
          rows(8 * ((w + 15) / 16 * 16) + 64, 1) {}
    // Only the level's and the row buffer's guards are checked here, not the scratch plane's.
    void expectContained() {
        EXPECT_TRUE(level.outsideUntouched());
        EXPECT_TRUE(rows.outsideUntouched());
    }
};

// ---- row primitives ----------------------------------------------------------

TEST(PyramidRows, MorphPrimitivesClipTheWindowAtTheEnds) {
    struct Case { Line in; int mode; Line out; };
    // Mode 0 takes the minimum over a window of three, clipped at the row ends, and mode 1 takes
    // the maximum. For example, index 5 of the long row sees {5, 9, 2}, giving 2 for the minimum
    // and 9 for the maximum. A single sample keeps its value.
    const Case cases[] = {
        {{5}, 0, {5}},
        {{3, 1}, 0, {1, 1}},
        {{3, 1, 4, 1, 5, 9, 2, 6, 5, 3}, 0, {1, 1, 1, 1, 1, 2, 2, 2, 3, 3}},
        {{3, 1, 4, 1, 5, 9, 2, 6, 5, 3}, 1, {3, 4, 4, 5, 9, 9, 9, 6, 6, 5}},
    };
    for (const Case& c : cases) {
        Line r = c.in;
        morphRow3(r.data(), uint32_t(r.size()), c.mode);
        EXPECT_EQ(r, c.out);
    }
    Line cur = {1, 7, 3, 9, 2}, next = {4, 4, 4, 4, 4}, saved = {5, 0, 5, 5, 5};
    const Line oldCur = cur;
    // The output is the elementwise minimum of the saved row, cur and next: column 1 gives min(0,
    // 7, 4) = 0. Cur is written in place, and saved must receive cur's old values for the next
    // row's window.
    morphRows3(cur.data(), next.data(), cur.data(), saved.data(), 5, 0);
    EXPECT_EQ(cur, (Line{1, 0, 3, 4, 2}));
    EXPECT_EQ(saved, oldCur);
    Line a = {1, 7, 3, 9, 2}, b = {4, 4, 4, 4, 4}, s2(5, -1);
    // s2 starts at -1, below every value, so the expected row is max(a, b) per column whatever
    // part the saved row plays. s2 must still come back holding a's old values.
    morphRows2(a.data(), b.data(), a.data(), s2.data(), 5, 1);
    EXPECT_EQ(a, (Line{4, 7, 4, 9, 4}));
    EXPECT_EQ(s2, oldCur);
}

TEST(PyramidRows, HalfLevelsAreLaidOutBehindTheirParent) {
    float scratch[4];
    PlaneBuffer parent(33, 5);
    // The half level rounds up: 33 wide gives 17, 5 high gives 3, and its stride is 17 rounded up
    // to 32. With a last argument of 0 its data starts at the scratch pointer.
    PlaneDesc atStart = makeHalfPlaneDesc(parent.desc, scratch, 0);
    EXPECT_EQ(atStart.width, 17u);
    EXPECT_EQ(atStart.height, 3u);
    EXPECT_EQ(atStart.stride, 32u);
    EXPECT_EQ(atStart.data, scratch);
    // With 2 the half level is placed 48 * 5 samples past the parent's start instead of in
    // scratch.
    PlaneDesc after = makeHalfPlaneDesc(parent.desc, scratch, 2);
    EXPECT_EQ(after.data, parent.desc.data + 48 * 5);
}

TEST(PyramidRows, NonlinearWeightsFollowTheDarkness) {
    const float k = 0.25f;
    // v >= 0: practically k; v = -1: u = 0.146; v = -2: u = 0.907.
    EXPECT_NEAR(nonlinearMergeWeight(0.0f, k), k, 1e-6f);
    EXPECT_NEAR(nonlinearMergeWeight(0.5f, k), k, 1e-6f);
    EXPECT_NEAR(nonlinearMergeWeight(-1.0f, k), (1 - 0.146f) * k + 0.146f, 1e-3f);
    // With k = 0 the weight is u itself.
    EXPECT_GE(nonlinearMergeWeight(-2.0f, 0.0f), 0.907f);
    // Far below zero u approaches 0.9526 rather than 1.
    EXPECT_NEAR(nonlinearMergeWeight(-50.0f, k), (1 - 0.9526f) * k + 0.9526f, 1e-3f);
}

// ---- the passes ----------------------------------------------------------------

TEST(PyramidPasses, SmallLevelsTakeTheBottomRule) {
    ParamTable t = table(0);
    {
        // A 1 x 1 level must come back from the min pass bit for bit, and from the two-phase pass
        // within 1e-6.
        PassPlanes p(1, 1, 0);
        p.level.at(0, 0) = -0.7f;
        runMinPyramidPass(p.level.desc, t, p.scratch.desc.data, p.rows.desc.data);
        EXPECT_EQ(p.level.at(0, 0), -0.7f);
        runTwoPhasePyramidPass(p.level.desc, t, p.scratch.desc.data, p.rows.desc.data);
        EXPECT_NEAR(p.level.at(0, 0), -0.7f, 1e-6f);
    }
    // One sample wide: the minimum goes into the first sample only; the
    // two-phase pass writes the maximum, then the minimum including it, and
    // shifts every sample by M1 - M2.
    const Line column = {-0.5f, -2.0f, -1.0f, -0.1f};
    PassPlanes black(1, 4, 1);
    for (uint32_t y = 0; y < 4; ++y) black.level.at(0, y) = column[y];
    runMinPyramidPass(black.level.desc, t, black.scratch.desc.data, black.rows.desc.data);
    EXPECT_EQ(black.level.samples(), (Line{-2.0f, -2.0f, -1.0f, -0.1f}));

    PassPlanes white(1, 4, 1);
    for (uint32_t y = 0; y < 4; ++y) white.level.at(0, y) = column[y];
    runTwoPhasePyramidPass(white.level.desc, t, white.scratch.desc.data, white.rows.desc.data);
    Line afterMax = {-0.1f, -2.0f, -1.0f, -0.1f}, afterMin = {-2.0f, -2.0f, -1.0f, -0.1f};
    // Takes the log of the mean of the exponentials, summed in double.
    auto lme = [](const Line& l) {
        double s = 0;
        for (float v : l) s += expf(v);
        return logf(float(s / l.size()));
    };
    // About -0.548 - (-0.952) = 0.405 for this column, so the first sample ends near -1.6.
    float shift = lme(afterMax) - lme(afterMin);
    for (uint32_t y = 0; y < 4; ++y) EXPECT_NEAR(white.level.at(0, y), afterMin[y] + shift, 1e-6f);
    black.expectContained();
    white.expectContained();
}

TEST(PyramidPasses, TwoByTwoAndConstantLevelsKeepTheirValue) {
    struct Case { uint32_t w, h; bool constant; int32_t nonlinear; };
    const Case cases[] = {{2, 2, false, 0}, {2, 2, false, 1}, {7, 5, true, 0},
                          {40, 2, true, 1}, {3, 3, true, 0},  {1, 9, true, 1}};
    for (const Case& c : cases) {
        ParamTable t = table(c.nonlinear);
        // The two planes use different offsets (0 and 2), so the guard checks cover both layouts.
        PassPlanes black(c.w, c.h, 0), white(c.w, c.h, 2);
        // 2 x 2: the 3 x 3 filter gives every sample the extreme x, level 1
        // holds (0.5 x + 0.25 x) * 4/3 = x, and the merge keeps x.
        const Line twoByTwo = {-0.3f, -1.2f, -0.8f, -0.5f};
        auto value = [&](uint32_t x, uint32_t y) {
            return c.constant ? -0.75f : twoByTwo[y * 2 + x];
        };
        black.level.fill(value);
        white.level.fill(value);
        runMinPyramidPass(black.level.desc, t, black.scratch.desc.data, black.rows.desc.data);
        runTwoPhasePyramidPass(white.level.desc, t, white.scratch.desc.data, white.rows.desc.data);
        // A non-constant 2 x 2 min level must collapse to its smallest sample, -1.2.
        float blackWant = c.constant ? -0.75f : -1.2f;
        for (float v : black.level.samples()) EXPECT_NEAR(v, blackWant, 2e-6f) << c.w << "x" << c.h;
        Line ws = white.level.samples();
        // The two-phase result is only required to be uniform. It is pinned to -0.75 only when the
        // input is constant.
        for (float v : ws) EXPECT_NEAR(v, ws[0], 2e-6f) << c.w << "x" << c.h;
        if (c.constant)
            for (float v : ws) EXPECT_NEAR(v, -0.75f, 2e-6f);
        black.expectContained();
        white.expectContained();
    }
}

TEST(PyramidPasses, PassesAgreeWithThePlainRecursion) {
    struct Case { uint32_t w, h, off; int32_t nonlinear; };
    const Case cases[] = {{3, 3, 0, 0},  {2, 7, 1, 0},  {5, 2, 0, 1},   {9, 6, 3, 0},
                          {17, 13, 1, 1}, {31, 4, 2, 0}, {64, 33, 0, 1}, {3, 40, 1, 0}};
    for (const Case& c : cases) {
        ParamTable t = table(c.nonlinear);
        PassPlanes black(c.w, c.h, c.off), white(c.w, c.h, c.off);
        // The seed depends on the case, and samples lie in [-3, 0]. The white plane copies the
        // same samples, so both passes start from identical input.
        black.level.fillRandom(c.w * 5 + c.h, -3.0f, 0.0f);
        white.level.copyFrom(black.level);
        Grid g = gridOf(black.level), gw = g;
        // Each pass is compared with the whole-level reference on its own grid copy, within 1e-5.
        refPyramid(g, 0, t.minPassWeight.value, false);
        refTwoPhase(gw, t);
        runMinPyramidPass(black.level.desc, t, black.scratch.desc.data, black.rows.desc.data);
        runTwoPhasePyramidPass(white.level.desc, t, white.scratch.desc.data, white.rows.desc.data);
        expectGrid(black.level, g, 1e-5f);
        expectGrid(white.level, gw, 1e-5f);
        black.expectContained();
        white.expectContained();
    }
}

// The mean is the plain in-order sum of the exponentials in double, to the
// last bit, for rows shorter than, equal to and longer than the spans it sums.
TEST(PyramidPasses, LogMeanExpIsTheInOrderDoubleSum) {
    struct Case { uint32_t w, h, off; };
    const Case cases[] = {{1, 1, 0}, {3, 5, 1}, {63, 2, 0}, {64, 3, 2}, {65, 2, 1}, {200, 4, 3}};
    for (const Case& c : cases) {
        PlaneBuffer p(c.w, c.h, c.off);
        // Exponentials over thirteen orders of magnitude.
        p.fillRandom(c.w * 7 + c.h, -30.0f, 0.0f);
        // Exact equality: any change to the summation order or precision of logMeanExp breaks
        // this.
        EXPECT_EQ(logMeanExp(p.desc), refLogMeanExp(gridOf(p))) << c.w << "x" << c.h;
    }
}

}  // namespace
