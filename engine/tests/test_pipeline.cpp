// VrkDRC_Process through the exported interface: every small size, flat and
// single-row images, repeatability, and parameters changed between calls.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "caller_fixtures.h"
#include "context.h"
#include "gain_map.h"
#include "params.h"
#include "pipeline.h"
#include "plane_buffer.h"
#include "reference_stages.h"
#include "tarnwick.h"

namespace {

using fixtures::analysisFor;

// Fills the parameters through the interface's own default routine, so the tests start from
// exactly what a caller gets rather than from hand-written values.
DrcParams defaultParams() {
    DrcParams p;
    VrkDRC_DefaultParameters(&p, 1);
    return p;
}

// An engine context for one image of w x h floats (blue, green, red).
class Engine {
public:
    // maxW and maxH size the context's work memory, while w and h describe the image each call
    // reports, so a test can give an image smaller than the context was made for.
    Engine(int32_t w, int32_t h, int32_t maxW, int32_t maxH) : w_(w), h_(h) {
        EXPECT_EQ(VrkInitialise(&ctx_, fixtures::fullInit(maxW, maxH)), VRK_OK);
    }
    // Closing in the destructor releases the context even when an ASSERT leaves the test early.
    ~Engine() { VrkClose(ctx_); }
    // Copying is forbidden so that two Engine objects never close the same context.
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Describes the image as interleaved floats, hands it over as one block covering all of it,
    // and finishes the analysis; PostAnalyze receives the address of params, so it can set values
    // that Process later gets.
    void analyse(const std::vector<float>& pixels, int32_t range = 3300) {
        ASSERT_EQ(VrkDRC_PreAnalyze(ctx_, analysisFor(VRK_FMT_RGBF, w_, h_, range)), VRK_OK);
        BlockDesc b;
        // Zeroing leaves the block's origin at (0, 0) and every field not set below at zero.
        memset(&b, 0, sizeof b);
        b.width = w_;
        b.height = h_;
        // Three four-byte floats per pixel with no row padding: a 9-pixel row is 108 bytes.
        b.stride0 = w_ * 12;
        // The block descriptor holds a non-const pointer, hence the cast on the caller's const
        // vector.
        b.plane0 = const_cast<float*>(pixels.data());
        ASSERT_EQ(VrkDRC_AnalyzeBlock(ctx_, b), VRK_OK);
        ASSERT_EQ(VrkDRC_PostAnalyze(ctx_, &params, range), VRK_OK);
    }
    // Marks the gain plane's row padding, processes, and checks the mark.
    int32_t processOnly() { return VrkDRC_Process(ctx_, params); }
    // A write past a row's width that still lands inside the allocation would escape the
    // sanitizer, so every padding sample holds kMark beforehand and must still hold it afterwards.
    void process() {
        PlaneDesc& g = ctx_->gainPlane;
        for (uint32_t y = 0; y < g.height; ++y)
            for (uint32_t x = g.width; x < g.stride; ++x) g.data[y * g.stride + x] = kMark;
        ASSERT_EQ(VrkDRC_Process(ctx_, params), VRK_OK);
        for (uint32_t y = 0; y < g.height; ++y)
            for (uint32_t x = g.width; x < g.stride; ++x)
                ASSERT_EQ(g.data[y * g.stride + x], kMark) << "wrote into row padding";
    }
    // Copies only the width x height samples, row by row, so results compare as plain vectors
    // whatever the stride.
    std::vector<float> gains() const {
        const PlaneDesc& g = ctx_->gainPlane;
        std::vector<float> out;
        for (uint32_t y = 0; y < g.height; ++y)
            for (uint32_t x = 0; x < g.width; ++x) out.push_back(g.data[y * g.stride + x]);
        return out;
    }
    // Public so a test can change one field between calls; process passes it to Process by value
    // on each call.
    DrcParams params = defaultParams();

private:
    // Sentinel for the gain plane's row padding; any other value found there afterwards means
    // Process wrote past a row.
    static constexpr float kMark = -777.0f;
    int32_t w_, h_;
    EngineContext* ctx_ = nullptr;
};

// The same seed always gives the same image, so a failing size can be rerun exactly; samples are
// interleaved, three per pixel.
std::vector<float> randomImage(int32_t w, int32_t h, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> px(size_t(w) * h * 3);
    // Squared, so the image has deep shadows as well as highlights.
    for (float& v : px) {
        float u = dist(gen);
        v = u * u;
    }
    return px;
}

// Gains must be finite and strictly above zero; an ASSERT here only leaves this helper, so the
// calling loop carries on after a failure.
void expectFiniteGains(const std::vector<float>& gains, const char* what) {
    for (float g : gains) ASSERT_TRUE(std::isfinite(g) && g > 0.0f) << what << ": " << g;
}

TEST(Process, EverySmallSizeGivesFiniteGains) {
    // The context is made for exactly the image, so the work memory is as
    // tight as it gets; the sanitizer build sees any write past it.
    for (int32_t h = 1; h <= 9; ++h)
        for (int32_t w = 1; w <= 9; ++w) {
            Engine e(w, h, w, h);
            // The seed w * 10 + h differs for each of the 81 sizes: 3 x 5 uses 35 and 5 x 3 uses
            // 53.
            e.analyse(randomImage(w, h, uint32_t(w * 10 + h)));
            e.process();
            std::vector<float> g = e.gains();
            // The gain plane must report exactly the image's size, not the size the context was
            // made for.
            ASSERT_EQ(g.size(), size_t(w * h));
            expectFiniteGains(g, "random");
        }
}

TEST(Process, FlatAndSingleRowImagesGiveFiniteGains) {
    struct Case { int32_t w, h; bool flat; float value; };
    // Flat images at 0.0, 0.5 and 1.0 give the analysis no variation, and 7 x 1, 50 x 1 and 1 x 40
    // have a single sample across one direction; the context's 64 x 48 is larger than every case.
    const Case cases[] = {{9, 9, true, 0.5f},  {9, 9, true, 1.0f},   {33, 17, true, 0.0f},
                          {7, 1, false, 0.0f}, {50, 1, false, 0.0f}, {50, 1, true, 0.25f},
                          {1, 40, false, 0.0f}};
    for (const Case& c : cases) {
        Engine e(c.w, c.h, 64, 48);
        std::vector<float> px = c.flat ? std::vector<float>(size_t(c.w) * c.h * 3, c.value)
                                       : randomImage(c.w, c.h, uint32_t(c.w));
        e.analyse(px);
        e.process();
        expectFiniteGains(e.gains(), c.flat ? "flat" : "single row or column");
    }
}

TEST(Process, RepeatsAndParameterChangesActLikeFirstCalls) {
    const int32_t w = 37, h = 29;
    const std::vector<float> px = randomImage(w, h, 5);
    Engine e(w, h, 64, 64);
    e.analyse(px);
    e.process();
    const std::vector<float> first = e.gains();
    // Processing again with unchanged parameters must reproduce the first gains exactly, so
    // Process may not depend on anything it left behind the last time.
    e.process();
    EXPECT_EQ(e.gains(), first);

    // Other parameters on the same analysis give what a fresh engine gives.
    struct Change { int32_t DrcParams::*field; int32_t value; };
    const Change changes[] = {{&DrcParams::surroundWeight, 75}, {&DrcParams::meanScale, 30},
                              {&DrcParams::nonlinearMerge, 1}, {&DrcParams::minPassWeight, 95}};
    for (const Change& c : changes) {
        // Reset first, so each change differs from the defaults in one field only and not also in
        // the fields of earlier changes.
        e.params = defaultParams();
        Engine fresh(w, h, 64, 64);
        fresh.analyse(px);
        // Both engines get the same field and value after their analysis, so any difference
        // between them comes from state e kept from its earlier calls.
        e.params.*c.field = c.value;
        fresh.params.*c.field = c.value;
        e.process();
        fresh.process();
        EXPECT_EQ(e.gains(), fresh.gains());
        // Each change must also move the gains away from the defaults' result; otherwise a
        // parameter Process ignored would pass the equality above.
        EXPECT_NE(e.gains(), first);
    }
}

TEST(Process, RefusedParametersLeaveTheGainPlane) {
    const int32_t w = 12, h = 10;
    Engine e(w, h, 16, 16);
    e.analyse(randomImage(w, h, 9));
    e.process();
    const std::vector<float> before = e.gains();
    // processOnly is used here because process would assert success.
    e.params.minPassWeight = 500;
    EXPECT_EQ(e.processOnly(), VRK_ERR_RANGE);
    // The refusal has to come before any write, leaving the previous gains in place.
    EXPECT_EQ(e.gains(), before);
}

// ---- the driver on planes laid out by the test -------------------------------

// The driver against the plain stages in their order: clamped detail,
// quarter planes, no extra halving for the black level and one for the white
// level, the two passes, the expansion back, and the gain map (full size);
// or all of it at the plane's own size (preview).
TEST(Pipeline, DriverAgreesWithThePlainStagesInTheirOrder) {
    using namespace reference;
    struct Case { uint32_t w, h; int32_t preview; };
    const Case cases[] = {{13, 11, 0}, {37, 22, 0}, {64, 40, 0}, {9, 9, 0},
                          {5, 6, 0},   {20, 15, 1}, {7, 3, 1}};
    ParamTable t;
    setDefaultParamTable(t);
    const float R = computeRangeTerm(t), V = logf(0.999f / float(t.dynamicRange.value));
    const float c = 0.35f;
    for (const Case& cs : cases) {
        // Quarter size rounded up: 13 gives 4, 37 gives 10 and 5 gives 2.
        const uint32_t lw = cs.preview ? cs.w : (cs.w + 3) / 4;
        const uint32_t lh = cs.preview ? cs.h : (cs.h + 3) / 4;
        PlaneBuffer gain(cs.w, cs.h, 1), lum(cs.w, cs.h), scratch(cs.w, cs.h);
        // Level planes with room for their chain's extra level behind them.
        PlaneBuffer black(lw, 2 * lh), white(lw, 2 * lh);
        // The descriptors report lh rows while the memory holds twice that, so the extra level
        // written behind each plane stays inside its buffer.
        black.desc.height = white.desc.height = lh;
        // Scratch sized from the image's sides: 13 x 11 gives 16 x 160.
        PlaneBuffer pyramid(16, 4 * (cs.w + cs.h) + 64);
        uint32_t longest = cs.w > cs.h ? cs.w : cs.h;
        // 32 samples per sample of the longer side, at least 1000: 64 x 40 gives 2048, while 13 x
        // 11 stays at 1000.
        PlaneBuffer rows(32 * longest > 1000 ? 32 * longest : 1000, 1);
        gain.fillRandom(cs.w * 3 + cs.h, -3.0f, 3.0f);
        lum.fillRandom(cs.w + cs.h, -8.0f, 0.0f);

        // Copies taken before the driver runs, because it overwrites the gain plane in place.
        Grid D = gridOf(gain), L = gridOf(lum);
        for (Line& r : D)
            for (float& v : r) v = std::min(v - c, 0.0f);
        Grid blackRef = cs.preview ? D : separable(separable(D, refReduce), refReduce);
        Grid whiteRef = cs.preview ? blackRef : separable(blackRef, refReduce);
        refPyramid(blackRef, 0, t.minPassWeight.value, false);
        refTwoPhase(whiteRef, t);
        Grid X = blackRef, Y = whiteRef;
        if (!cs.preview) {
            Y = separable(whiteRef, refExpand);
            // The once-expanded white level is cut to the black level's lh x lw so both follow the
            // same sizes through the last two expansions.
            Y.resize(lh);
            for (Line& r : Y) r.resize(lw);
            X = separable(separable(blackRef, refExpand), refExpand);
            Y = separable(separable(Y, refExpand), refExpand);
        }

        runProcessPipeline(gain.desc, lum.desc, black.desc, white.desc, scratch.desc,
                           pyramid.desc, rows.desc, t, cs.preview, c);
        for (uint32_t y = 0; y < cs.h; ++y)
            for (uint32_t x = 0; x < cs.w; ++x) {
                float o = refO(X[y][x], Y[y][x], D[y][x], L[y][x], R, V);
                // Preview compares the reference value itself; full size compares its exponential
                // after subtracting L.
                float want = cs.preview ? o : expf(o - L[y][x]);
                // The tolerance is 1e-4 absolute for values up to 1 in size and relative above
                // that.
                ASSERT_NEAR(gain.at(x, y), want, 1e-4f * std::max(1.0f, fabsf(want)))
                    << cs.w << "x" << cs.h << " at " << x << "," << y;
            }
        EXPECT_TRUE(gain.outsideUntouched());
        EXPECT_TRUE(rows.outsideUntouched());
    }
}

TEST(Pipeline, PreviewPlanesHoldTheClampedDetail) {
    PlaneBuffer gain(5, 3, 1), black(5, 3), white(5, 3, 2);
    gain.fill([](uint32_t x, uint32_t y) { return -0.5f + 0.1f * float(x) - 0.3f * float(y); });
    std::vector<float> before = gain.samples();
    const float c = -0.2f;
    preparePreviewPlanes(gain.desc, black.desc, white.desc, c);
    std::vector<float> g = gain.samples();
    // Each sample becomes min(before - c, 0): with c = -0.2 the corner -0.5 becomes -0.3, and row
    // 0's last sample, -0.1, becomes 0.
    for (size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i], fminf(before[i] - c, 0.0f));
    EXPECT_EQ(black.samples(), g);
    EXPECT_EQ(white.samples(), g);
    EXPECT_TRUE(gain.outsideUntouched());
    EXPECT_TRUE(black.outsideUntouched());
    EXPECT_TRUE(white.outsideUntouched());
}

}  // namespace
