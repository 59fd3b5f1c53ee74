// Reduce and expand taps, their edge rules, and the plane functions built
// from them, against a plain rendering of the separable rule.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "context.h"
#include "plane_buffer.h"
#include "reference_stages.h"
#include "resample.h"

namespace {

using namespace reference;
// Edge scale handed to every tap function below; the worked expectations multiply by it only where
// it bears on an output, so they hold whatever its value.
const float k = kEdgeScale;


// ---- taps ------------------------------------------------------------------

TEST(ResampleTaps, ReduceWorkedRowsAndConstants) {
    // Each case pairs an input row with the ceil(n/2) outputs reduceRowHalf must give, e.g. four
    // samples give two and three give two; a single sample passes through unchanged.
    struct Case { Line in, out; };
    const Case cases[] = {
        {{2.0f, 5.0f}, {(1.0f + 1.25f) * k}},
        {{1.0f, 2.0f, 4.0f}, {(0.5f + 0.5f) * k, 3.0f + 0.5f}},
        {{0.0f, 1.0f, 2.0f, 3.0f}, {1.0f / 3.0f, 2.0f}},
        {{7.0f}, {7.0f}},
    };
    for (const Case& c : cases) {
        // One slot beyond the expected outputs is preset to -1, so any write past ceil(n/2) is
        // caught.
        Line out(c.out.size() + 1, -1.0f);
        reduceRowHalf(c.in.data(), out.data(), uint32_t(c.in.size()), k);
        for (size_t i = 0; i < c.out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-6f);
        EXPECT_EQ(out.back(), -1.0f) << "wrote past ceil(n/2)";
    }
    // A constant row of every length from 2 to 39 must halve to the same constant, so the taps'
    // weights add to one at every position, edges and edge scale included.
    for (uint32_t n = 2; n < 40; ++n) {
        Line in(n, -0.37f), out((n + 1) / 2);
        reduceRowHalf(in.data(), out.data(), n, k);
        for (float v : out) EXPECT_NEAR(v, -0.37f, 1e-6f) << n;
    }
}

// Two coarse samples 0 and 1 double into four: 1/6, 0.5, 0.875 and 1.
TEST(ResampleTaps, ExpandWorkedRowsAndConstants) {
    Line e(4);
    const Line c = {0.0f, 1.0f};
    expandRowDouble(c.data(), e.data(), 2, k);
    const float want[] = {1.0f / 6.0f, 0.5f, 0.875f, 1.0f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(e[i], want[i], 1e-6f);
    // Constants of each length stay constant over all 2n outputs, and slot 2n, preset to -1, must
    // be left alone.
    for (uint32_t n = 1; n < 30; ++n) {
        Line in(n, 2.5f), out(2 * n + 1, -1.0f);
        expandRowDouble(in.data(), out.data(), n, k);
        for (uint32_t i = 0; i < 2 * n; ++i) EXPECT_NEAR(out[i], 2.5f, 1e-6f) << n;
        EXPECT_EQ(out[2 * n], -1.0f);
    }
    // A ramp is reproduced exactly away from the left edge.
    Line ramp = {0, 1, 2, 3, 4, 5, 6, 7, 8}, out(18);
    // Outputs 1 to 15 must equal i/2, a linear ramp; output 0 and the last two are not checked.
    expandRowDouble(ramp.data(), out.data(), 9, k);
    for (int i = 1; i < 16; ++i) EXPECT_NEAR(out[i], i * 0.5f, 1e-6f);
}

// Lengths 2 to 68 in steps of three, each started at four offsets, so input and output begin at
// every alignment relative to a four-float group.
TEST(ResampleTaps, RowFunctionsAgreeWithPlainTapsAtAnyAlignment) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> dist(-6.0f, 0.0f);
    for (uint32_t n = 2; n < 70; n += 3) {
        for (uint32_t off = 0; off < 4; ++off) {
            // Both buffers carry eight spare floats past the largest offset and length used.
            Line buf(n + off + 8), out(2 * n + off + 8);
            for (float& v : buf) v = dist(gen);
            Line x(buf.begin() + off, buf.begin() + off + n);
            reduceRowHalf(buf.data() + off, out.data() + off, n, k);
            Line want = refReduce(x);
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(out[off + i], want[i], 1e-6f) << n << "/" << off;
            // In place, as reducePlaneHalf uses it.
            reduceRowHalf(buf.data() + off, buf.data() + off, n, k);
            for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(buf[off + i], out[off + i]);
            // Expansion reads the copy x, because buf now holds the reduced row.
            expandRowDouble(x.data(), out.data() + off, n, k);
            Line ewant = refExpand(x);
            for (size_t i = 0; i < ewant.size(); ++i)
                ASSERT_NEAR(out[off + i], ewant[i], 1e-6f) << n << "/" << off;
        }
    }
}

// With level -0.2 each sample becomes min(g + 0.2, 0): -0.2 and 0.5 go to 0, -1 to -0.8, -0.25 to
// -0.05.
TEST(ResampleTaps, ClampAgainstTheDetailLevel) {
    struct Case { float g, out; };
    const Case cases[] = {{-0.2f, 0.0f}, {0.5f, 0.0f}, {-1.0f, -0.8f}, {-0.25f, -0.05f}};
    Line row;
    for (const Case& c : cases) row.push_back(c.g);
    row.push_back(-3.0f);  // fifth sample: the scalar tail
    // Five samples: the first four pass through the grouped body.
    subtractClampRow(row.data(), 5, -0.2f);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(row[i], cases[i].out, 1e-6f);
    EXPECT_NEAR(row[4], -2.8f, 1e-6f);
}

// The one-pass clamp and halving leaves exactly the clamped row and the
// halving of it that the two separate steps give, whatever the length and
// alignment, without touching anything past either row.
TEST(ResampleTaps, ClampedHalvingMatchesTheTwoStepsBitForBit) {
    // a takes the clamp then the halving; b, a copy, takes the fused call; all padding is compared
    // too, so a stray write in either buffer fails.
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> dist(-2.0f, 1.0f);
    const float c = -0.3f;
    for (uint32_t n = 1; n < 45; ++n) {
        for (uint32_t off = 0; off < 4; ++off) {
            Line a(n + off + 4), outA((n + 1) / 2 + off + 4, -9.0f);
            for (float& v : a) v = dist(gen);
            Line b = a, outB = outA;
            subtractClampRow(a.data() + off, n, c);
            reduceRowHalf(a.data() + off, outA.data() + off, n, k);
            reduceRowHalfClamped(b.data() + off, outB.data() + off, n, k, c);
            // The fused call must also leave its input clamped in place, exactly as
            // subtractClampRow does.
            for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(b[i], a[i]) << n << "/" << off;
            for (size_t i = 0; i < outA.size(); ++i)
                ASSERT_EQ(outB[i], outA[i]) << n << "/" << off << " at " << i;
        }
    }
}

// A column stage that forms its rows in the caller's rows yields the same
// rows as one that forms them in its slots, the vertical halving of its input.
TEST(ResampleTaps, ColumnReducerIntoCallerRows) {
    // Each stage owns three slot rows of n floats; a row is written through nextSlot() and push()
    // returns a finished row or null, and push(out) must form it in out and return that pointer.
    const uint32_t n = 7;
    for (uint32_t rows : {1u, 2u, 3u, 4u, 5u, 8u, 9u}) {
        Grid in(rows, Line(n));
        std::mt19937 gen(rows);
        std::uniform_real_distribution<float> dist(-3.0f, 0.0f);
        for (Line& r : in)
            for (float& v : r) v = dist(gen);
        Line slotsA(3 * n), slotsB(3 * n);
        ColumnReducer a(&slotsA[0], &slotsA[n], &slotsA[2 * n], n, rows, k);
        ColumnReducer b(&slotsB[0], &slotsB[n], &slotsB[2 * n], n, rows, k);
        Grid gotA, gotB;
        Line out(n + 1, -9.0f);
        for (uint32_t y = 0; y < rows; ++y) {
            // Both stages get the same row, so only where they form their output differs.
            for (uint32_t x = 0; x < n; ++x) a.nextSlot()[x] = b.nextSlot()[x] = in[y][x];
            if (const float* r = a.push()) gotA.push_back(Line(r, r + n));
            if (const float* r = b.push(out.data())) {
                ASSERT_EQ(r, out.data());
                gotB.push_back(Line(r, r + n));
            }
        }
        EXPECT_EQ(out[n], -9.0f) << "wrote past the row";
        // All ceil(rows/2) rows must have come out by the last push, with no separate flush call.
        ASSERT_EQ(gotA.size(), (rows + 1) / 2) << rows;
        ASSERT_EQ(gotB, gotA) << rows;
        // Each column of the stage's output must match refReduce of that column of the input.
        for (uint32_t x = 0; x < n; ++x) {
            Line col;
            for (const Line& r : in) col.push_back(r[x]);
            const Line want = refReduce(col);
            for (size_t j = 0; j < want.size(); ++j)
                EXPECT_NEAR(gotB[j][x], want[j], 1e-6f) << rows << " col " << x;
        }
    }
}

// ---- plane functions -------------------------------------------------------

TEST(ResamplePlanes, QuarterOfTheClampedDetailPlane) {
    struct Case { uint32_t w, h, qw, qh, off; };
    // Quarter sizes are ceil(ceil(w/2)/2): 13 x 9 halves to 7 x 5, then to 4 x 3; 37 x 21 goes to
    // 19 x 11, then 10 x 6.
    const Case cases[] = {{13, 9, 4, 3, 0}, {4, 4, 1, 1, 1}, {3, 3, 1, 1, 0}, {5, 5, 2, 2, 2},
                          {37, 21, 10, 6, 1}, {64, 3, 16, 1, 0}, {3, 17, 1, 5, 3}};
    const float c = -0.2f;
    for (const Case& cs : cases) {
        // The quarter's offset always differs from the detail's, so the two planes never share an
        // alignment.
        PlaneBuffer detail(cs.w, cs.h, cs.off), quarter(cs.qw, cs.qh, cs.off ? 0 : 1);
        // Scratch of six detail strides; the check on it below fails if the function uses more.
        PlaneBuffer rows(6 * detail.desc.stride, 1);
        detail.fillRandom(cs.w + 100 * cs.h, -1.5f, 0.5f);
        Grid clamped = gridOf(detail);
        // Expected detail after the call: each sample clamped in place to min(v - c, 0), matched
        // exactly.
        for (Line& r : clamped)
            for (float& v : r) v = fminf(v - c, 0.0f);
        reducePlaneQuarterClamped(detail.desc, quarter.desc, rows.desc, c);
        expectGrid(detail, clamped, 0.0f);
        // Reference is two full separable halvings of the clamped plane.
        Grid want = separable(separable(clamped, refReduce), refReduce);
        ASSERT_EQ(want.size(), cs.qh);
        ASSERT_EQ(want[0].size(), cs.qw);
        expectGrid(quarter, want, 2e-6f);
        EXPECT_TRUE(detail.outsideUntouched()) << cs.w << "x" << cs.h;
        EXPECT_TRUE(quarter.outsideUntouched()) << cs.w << "x" << cs.h;
        EXPECT_TRUE(rows.outsideUntouched()) << "more than six rows held";

        PlaneBuffer black(cs.qw, cs.qh), white(cs.qw, cs.qh, 2);
        detail.fillRandom(cs.w, -1.0f, 0.0f);
        buildQuarterPlanes(detail.desc, black.desc, white.desc, rows.desc, c);
        // The test requires black and white to end with identical samples, whatever their offsets.
        EXPECT_EQ(black.samples(), white.samples());
        EXPECT_TRUE(white.outsideUntouched());
    }
}

TEST(ResamplePlanes, HalfOfALevelUsesItsRowsAsScratch) {
    struct Case { uint32_t w, h; };
    const Case cases[] = {{5, 2}, {6, 3}, {1, 5}, {9, 1}, {17, 8}, {2, 2}, {33, 13}};
    for (const Case& c : cases) {
        // dst is ceil(w/2) x ceil(h/2), e.g. 5 x 2 halves to 3 x 1.
        PlaneBuffer src(c.w, c.h, 1), dst((c.w + 1) / 2, (c.h + 1) / 2);
        src.fillRandom(c.w * c.h, -2.0f, 0.0f);
        Grid in = gridOf(src);
        // No scratch is passed; the source's own rows hold the horizontal reductions.
        reducePlaneHalf(src.desc, dst.desc);
        // The source's first ceil(w/2) columns hold its row reductions, the
        // rest keeps its old values.
        for (uint32_t y = 0; y < c.h; ++y) {
            Line r = refReduce(in[y]);
            for (uint32_t x = 0; x < c.w; ++x)
                ASSERT_NEAR(src.at(x, y), x < r.size() ? r[x] : in[y][x], 1e-6f);
        }
        expectGrid(dst, separable(in, refReduce), 2e-6f);
        EXPECT_TRUE(src.outsideUntouched());
        EXPECT_TRUE(dst.outsideUntouched());
    }
}

TEST(ResamplePlanes, DoublingWritesExactlyTheFineLevel) {
    struct Case { uint32_t wc, hc, wf, hf; };
    // Fine width is 2wc or 2wc - 1 and likewise in height: 4 x 3 doubles to 8 x 6 or to 7 x 5, and
    // 1 x 1 to 1 x 2.
    const Case cases[] = {{4, 3, 7, 5}, {4, 3, 8, 6}, {1, 1, 1, 2}, {2, 1, 3, 1},
                          {1, 4, 2, 7}, {9, 7, 17, 13}, {16, 2, 32, 3}};
    for (const Case& c : cases) {
        PlaneBuffer coarse(c.wc, c.hc, 3), fine(c.wf, c.hf, 1);
        // Scratch of four fine strides, checked below for writes beyond them.
        PlaneBuffer rows(4 * fine.desc.stride, 1);
        coarse.fillRandom(c.wc * 13 + c.hc, -3.0f, 0.0f);
        expandPlaneDouble(coarse.desc, fine.desc, rows.desc.data);
        expectGrid(fine, separable(gridOf(coarse), refExpand), 2e-6f);
        // 4 x 3 into 7 x 5: 35 samples, nothing past column 6 or row 4.
        EXPECT_TRUE(fine.outsideUntouched()) << c.wf << "x" << c.hf;
        EXPECT_TRUE(rows.outsideUntouched());
    }
}

}  // namespace
