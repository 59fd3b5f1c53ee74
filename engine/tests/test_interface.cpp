// The exported interface as a caller sees it: calling order, result codes and
// what survives a refused call.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "caller_fixtures.h"
#include "context.h"

using fixtures::analysisFor;
using fixtures::descFor;
using fixtures::record;

namespace {

// Each test gets a fresh context that is closed when the test ends, even when an assertion leaves
// early. By default the context is full resolution with limits of 64 by 48. A failed
// initialisation is only recorded with EXPECT, so the test goes on with a null ctx, and tests that
// need a context check it themselves (see the preview test's ASSERT_NE).
struct Engine {
    EngineContext* ctx = nullptr;
    explicit Engine(InitParams init = fixtures::fullInit(64, 48)) {
        EXPECT_EQ(VrkInitialise(&ctx, init), VRK_OK);
    }
    // VrkClose returns VRK_OK for a null context too, so a failed initialisation still ends
    // cleanly.
    ~Engine() { VrkClose(ctx); }
};

// A small grey RGBX8 image, analysed as one block.
void analyseGrey(EngineContext* ctx, int32_t w, int32_t h, std::vector<uint8_t>& pixels) {
    // RGBX8 has four bytes per pixel, so 20 by 12 fills 960 bytes of uniform grey.
    pixels.assign(size_t(w) * h * 4, 90);
    // PreAnalyze must come first: the block is checked against the image it describes. A fatal
    // ASSERT here returns only from this helper, not from the calling test.
    ASSERT_EQ(VrkDRC_PreAnalyze(ctx, analysisFor(VRK_FMT_RGBX8, w, h)), VRK_OK);
    BlockDesc b{};
    b.width = w;
    b.height = h;
    // The stride is in bytes, four per pixel, so a block at x = y = 0 (left so by b{}) covers the
    // whole image with no row padding.
    b.stride0 = w * 4;
    b.plane0 = pixels.data();
    ASSERT_EQ(VrkDRC_AnalyzeBlock(ctx, b), VRK_OK);
}

// Three samples is the fewest VrkDRC_PreRender accepts: two or none give VRK_ERR_RANGE. The
// samples lie on the line from 0 to 1.
const float kCurve[3] = {0.0f, 0.5f, 1.0f};

}  // namespace

// The version is read without any context, and a fixed value is expected.
TEST(Interface, VersionNeedsNoContext) { EXPECT_EQ(VrkGetVersion(), 30); }

TEST(Interface, InitFlag) {
    struct Case {
        int32_t flag;
        int32_t result;
    };
    // Only a flag of 0 is refused. Every non-zero flag initialises, negative ones included.
    const Case cases[] = {{0, VRK_ERR_INIT}, {1, VRK_OK}, {7, VRK_OK}, {-1, VRK_OK}};
    for (const Case& c : cases) {
        // The recorder is cleared for each case, so the allocations and releases compared below
        // belong to this case alone.
        record().reset();
        // The sentinel is a non-null pointer value that is never used to reach an engine context.
        // It shows whether a refused call wrote the caller's handle.
        EngineContext* sentinel = reinterpret_cast<EngineContext*>(&record());
        EngineContext* ctx = sentinel;
        InitParams init{c.flag, 0, 0, 32, 32, 0, fixtures::recordingAllocate,
                        fixtures::recordingRelease};
        EXPECT_EQ(VrkInitialise(&ctx, init), c.result) << c.flag;
        if (c.result == VRK_ERR_INIT) {
            EXPECT_TRUE(record().allocations.empty());
            EXPECT_EQ(ctx, sentinel);  // not written
        } else {
            // On success the handle is the first block the allocator handed out.
            EXPECT_EQ(ctx, record().allocations.at(0).block);
            EXPECT_EQ(VrkClose(ctx), VRK_OK);
            // Closing returns every block that was allocated, one release for each allocation.
            EXPECT_EQ(record().releases.size(), record().allocations.size());
        }
    }
}

TEST(Interface, InitialiseWithoutHandleOrAllocator) {
    EngineContext* ctx = nullptr;
    InitParams noAllocate = fixtures::fullInit(32, 32);
    noAllocate.allocate = nullptr;
    InitParams noRelease = fixtures::fullInit(32, 32);
    noRelease.deallocate = nullptr;
    // A missing handle, a missing allocate or a missing release callback all give
    // VRK_ERR_NOT_READY, and none of them writes ctx.
    EXPECT_EQ(VrkInitialise(nullptr, fixtures::fullInit(32, 32)), VRK_ERR_NOT_READY);
    EXPECT_EQ(VrkInitialise(&ctx, noAllocate), VRK_ERR_NOT_READY);
    EXPECT_EQ(VrkInitialise(&ctx, noRelease), VRK_ERR_NOT_READY);
    EXPECT_EQ(ctx, nullptr);
    // initFlag is tested first.
    noAllocate.initFlag = 0;
    // A zero flag together with a missing allocator gives VRK_ERR_INIT rather than
    // VRK_ERR_NOT_READY, which is the order the existing comment states.
    EXPECT_EQ(VrkInitialise(&ctx, noAllocate), VRK_ERR_INIT);
}

TEST(Interface, FirstAllocateFailing) {
    // After reset(0) the first allocation fails, and the call reports VRK_ERR_NO_MEMORY.
    record().reset(0);
    EngineContext* ctx = reinterpret_cast<EngineContext*>(&record());
    InitParams init{1, 0, 0, 32, 32, 0, fixtures::recordingAllocate, fixtures::recordingRelease};
    EXPECT_EQ(VrkInitialise(&ctx, init), VRK_ERR_NO_MEMORY);
    // A failed allocation writes nullptr over the caller's handle, unlike a refused flag, which
    // leaves the handle as it was.
    EXPECT_EQ(ctx, nullptr);
    // Nothing was obtained, so nothing is released.
    EXPECT_TRUE(record().releases.empty());
}

TEST(Interface, AnyNonZeroPreviewModeSelectsPreview) {
    for (int32_t mode : {1, 2, -9}) {
        // The width and height fields are 0 here, yet the preview context still gets its own fixed
        // limit.
        Engine e(InitParams{1, 0, mode, 0, 0, 0, fixtures::plainAllocate, fixtures::plainRelease});
        ASSERT_NE(e.ctx, nullptr);
        // The mode is stored exactly as given, including -9.
        EXPECT_EQ(e.ctx->previewMode, mode);
        EXPECT_EQ(e.ctx->maxWidth, 160);
    }
}

TEST(Interface, PreAnalyzeChecksTheDescriptionFirstThenTheRange) {
    Engine e;
    ImageDesc bad = descFor(VRK_FMT_RGB8, 10, 10);
    bad.reserved6 = 0;
    struct Case {
        const char* what;
        AnalysisDesc desc;
        int32_t result;
    };
    // The first case pairs a bad description with a bad range and gets VRK_ERR_FORMAT, so the
    // description is checked first. Ranges from 2 to 1000000000 inclusive pass, and anything
    // outside them is refused.
    const Case cases[] = {
        {"no format and range 1", AnalysisDesc{bad, 1, 4, 4}, VRK_ERR_FORMAT},
        {"range 1", analysisFor(VRK_FMT_RGB8, 10, 10, 1), VRK_ERR_RANGE},
        {"range 2", analysisFor(VRK_FMT_RGB8, 10, 10, 2), VRK_OK},
        {"range 1e9", analysisFor(VRK_FMT_RGB8, 10, 10, 1000000000), VRK_OK},
        {"range 1e9 + 1", analysisFor(VRK_FMT_RGB8, 10, 10, 1000000001), VRK_ERR_RANGE},
        {"range -5", analysisFor(VRK_FMT_RGB8, 10, 10, -5), VRK_ERR_RANGE},
        {"width 0 and range 1", analysisFor(VRK_FMT_RGB8, 0, 10, 1), VRK_ERR_FORMAT},
    };
    for (const Case& c : cases) EXPECT_EQ(VrkDRC_PreAnalyze(e.ctx, c.desc), c.result) << c.what;
}

TEST(Interface, FullResolutionContextRefusesWhatItsMemoryCannotHold) {
    Engine e(fixtures::fullInit(6000, 5000));
    struct Case {
        int32_t w, h, result;
    };
    // 6000 x 5000 and 5000 x 6000 hold the same 30000000 pixels, but only the first fits. Width
    // and height are checked each against its own limit, not the pixel count.
    const Case cases[] = {{6000, 5000, VRK_OK},
                          {5000, 6000, VRK_ERR_FORMAT},
                          {6001, 100, VRK_ERR_FORMAT},
                          {100, 5001, VRK_ERR_FORMAT},
                          {1, 1, VRK_OK}};
    for (const Case& c : cases) {
        EXPECT_EQ(VrkDRC_PreAnalyze(e.ctx, analysisFor(VRK_FMT_RGBF, c.w, c.h)), c.result)
            << c.w << " x " << c.h;
        // The render side applies the same size limits, here with no curve and a blend of 80.
        EXPECT_EQ(VrkDRC_PreRender(e.ctx, descFor(VRK_FMT_RGBX8, c.w, c.h), nullptr, 80), c.result)
            << c.w << " x " << c.h;
    }
}

TEST(Interface, AnalyzeBlockBeforeAnyDescriptionWritesNothing) {
    Engine e;
    // The plane holds stride x height floats, and all of them are checked.
    const size_t n = size_t(e.ctx->analysisPlane.stride) * e.ctx->analysisPlane.height;
    // Filling with -3.0 makes any write by the block show up as a changed value.
    for (size_t i = 0; i < n; ++i) e.ctx->analysisPlane.data[i] = -3.0f;
    uint8_t px[4] = {200, 200, 200, 0};
    BlockDesc b{};
    b.width = b.height = 1;
    b.stride0 = 4;
    b.plane0 = px;
    // Before any PreAnalyze the block is accepted but leaves the plane untouched.
    EXPECT_EQ(VrkDRC_AnalyzeBlock(e.ctx, b), VRK_OK);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(e.ctx->analysisPlane.data[i], -3.0f) << i;
}

TEST(Interface, PreviewAnalyzeBlockBeforeAnyDescriptionReadsNothing) {
    // The thumbnail sampling divides by the described size, which is 0 here.
    Engine e(InitParams{1, 0, 1, 0, 0, 0, fixtures::plainAllocate, fixtures::plainRelease});
    uint8_t px[4 * 4 * 4] = {};
    BlockDesc b{};
    b.width = b.height = 4;
    b.stride0 = 16;
    b.plane0 = px;
    // With nothing described the preview path returns VRK_OK without sampling, which avoids
    // dividing by the zero size.
    EXPECT_EQ(VrkDRC_AnalyzeBlock(e.ctx, b), VRK_OK);
    ASSERT_EQ(VrkDRC_PreAnalyze(e.ctx, analysisFor(VRK_FMT_RGBX8, 4, 4)), VRK_OK);
    b.x = 1;
    // Once a 4 x 4 image is described, the same block moved to x = 1 reaches column 4, one past
    // the edge, and is refused.
    EXPECT_EQ(VrkDRC_AnalyzeBlock(e.ctx, b), VRK_ERR_FORMAT);
}

TEST(Interface, AnalyzeBlockRefusesBlocksOutsideTheImage) {
    Engine e;
    ASSERT_EQ(VrkDRC_PreAnalyze(e.ctx, analysisFor(VRK_FMT_RGB8, 8, 6)), VRK_OK);
    std::vector<uint8_t> px(8 * 6 * 3, 50);
    auto block = [&](int32_t x, int32_t y, int32_t w, int32_t h) {
        BlockDesc b{};
        b.x = x;
        b.y = y;
        b.width = w;
        b.height = h;
        // The stride is 8 pixels of 3 bytes, so 24 bytes per row.
        b.stride0 = 8 * 3;
        b.plane0 = px.data();
        return b;
    };
    BlockDesc noPlane = block(0, 0, 8, 6);
    noPlane.plane0 = nullptr;
    struct Case {
        const char* what;
        BlockDesc b;
        int32_t result;
    };
    const Case cases[] = {
        {"the whole image", block(0, 0, 8, 6), VRK_OK},
        {"the last row", block(0, 5, 8, 1), VRK_OK},
        {"one column past the right edge", block(1, 0, 8, 6), VRK_ERR_FORMAT},
        {"one row past the bottom", block(0, 1, 8, 6), VRK_ERR_FORMAT},
        {"left of the image", block(-1, 0, 2, 2), VRK_ERR_FORMAT},
        {"above the image", block(0, -2, 2, 2), VRK_ERR_FORMAT},
        {"negative height", block(0, 0, 2, -2), VRK_ERR_FORMAT},
        {"null plane", noPlane, VRK_ERR_FORMAT},
    };
    // Only the image's 6 rows are reset before each case. The first element of row 0 and of row 5
    // are enough to tell a write, because every accepted case covers one of those rows.
    for (const Case& c : cases) {
        const size_t n = size_t(e.ctx->analysisPlane.stride) * 6;
        for (size_t i = 0; i < n; ++i) e.ctx->analysisPlane.data[i] = -3.0f;
        EXPECT_EQ(VrkDRC_AnalyzeBlock(e.ctx, c.b), c.result) << c.what;
        bool written = e.ctx->analysisPlane.data[0] != -3.0f ||
                       e.ctx->analysisPlane.data[5 * e.ctx->analysisPlane.stride] != -3.0f;
        EXPECT_EQ(written, c.result == VRK_OK) << c.what;
    }
    // Planar YCbCr also needs both chroma planes.
    ASSERT_EQ(VrkDRC_PreAnalyze(e.ctx, analysisFor(VRK_FMT_YCC444P, 8, 6)), VRK_OK);
    BlockDesc planar = block(0, 0, 8, 6);
    // In planar 4:4:4 each plane has one byte per pixel, 8 per row, so a plane is 48 bytes and
    // plane2 starts right after one plane's worth.
    planar.stride0 = planar.stride1 = planar.stride2 = 8;
    planar.plane1 = px.data();
    // With plane1 set and plane2 still null, the block is refused.
    EXPECT_EQ(VrkDRC_AnalyzeBlock(e.ctx, planar), VRK_ERR_FORMAT);
    planar.plane2 = px.data() + 48;
    EXPECT_EQ(VrkDRC_AnalyzeBlock(e.ctx, planar), VRK_OK);
}

TEST(Interface, PostAnalyzeNeedsNoInitialisedImage) {
    Engine e;
    DrcParams p{};
    p.reserved4 = 9;
    // 3300 is the stored default dynamic range. The suggested meanScale is 24, and the unrelated
    // reserved4 keeps the caller's 9.
    EXPECT_EQ(VrkDRC_PostAnalyze(e.ctx, &p, 3300), VRK_OK);
    EXPECT_EQ(p.meanScale, 24);
    EXPECT_EQ(p.reserved4, 9);
}

TEST(Interface, ProcessConvertsTheParametersFirst) {
    Engine e;
    std::vector<uint8_t> pixels;
    analyseGrey(e.ctx, 20, 12, pixels);
    struct Case {
        int32_t which, result;
    };
    const Case cases[] = {
        {VRK_PARAMS_MIN, VRK_ERR_RANGE}, {VRK_PARAMS_DEFAULT, VRK_OK}, {VRK_PARAMS_MAX, VRK_OK}};
    for (const Case& c : cases) {
        DrcParams p{};
        VrkDRC_DefaultParameters(&p, c.which);
        EXPECT_EQ(VrkDRC_Process(e.ctx, p), c.result) << c.which;
    }
}

TEST(Interface, PreRenderBlendAndItsChecks) {
    Engine e;
    const ToneCurve curve{3, kCurve};
    ImageDesc out = descFor(VRK_FMT_RGBX8, 20, 12);
    struct Case {
        int32_t blend, result;
        float factor;  // the stored factor afterwards
    };
    // The cases run in order and share one context. A refused blend keeps the factor the previous
    // case left: 0.0 after 102, and 80 / 101 after -1. 101 maps to exactly 1.0.
    const Case cases[] = {{101, VRK_OK, 1.0f},
                          {0, VRK_OK, 0.0f},
                          {102, VRK_ERR_RANGE, 0.0f},
                          {80, VRK_OK, 80.0f / 101.0f},
                          {-1, VRK_ERR_RANGE, 80.0f / 101.0f}};
    for (const Case& c : cases) {
        EXPECT_EQ(VrkDRC_PreRender(e.ctx, out, &curve, c.blend), c.result) << c.blend;
        EXPECT_EQ(e.ctx->paramTable.blendFactor.value, c.factor) << c.blend;
    }
}

TEST(Interface, PreRenderRefusalsChangeNothing) {
    Engine e;
    ASSERT_EQ(VrkDRC_PreRender(e.ctx, descFor(VRK_FMT_RGBX8, 20, 12), nullptr, 50), VRK_OK);
    // The whole context is copied by value, so memcmp can show that a refused call changed no byte
    // of it.
    const EngineContext before = *e.ctx;
    const float tooShort[2] = {0.0f, 1.0f};
    ImageDesc bad = descFor(VRK_FMT_RGBX8, 20, 12);
    bad.extraPosition = VRK_EXTRA_NONE;
    struct Case {
        const char* what;
        ImageDesc desc;
        ToneCurve curve;
        int32_t blend, result;
    };
    // In the first case the blend of 500 is also out of range, yet the description is reported, so
    // it is checked first. A width of 65 is one past this context's 64.
    const Case cases[] = {
        {"no format and a bad blend", bad, {3, kCurve}, 500, VRK_ERR_FORMAT},
        {"too large", descFor(VRK_FMT_RGBX8, 65, 12), {3, kCurve}, 50, VRK_ERR_FORMAT},
        {"height 0", descFor(VRK_FMT_RGBX8, 20, 0), {3, kCurve}, 50, VRK_ERR_FORMAT},
        {"a curve of two samples", descFor(VRK_FMT_RGB8, 20, 12), {2, tooShort}, 50,
         VRK_ERR_RANGE},
        {"a curve of no samples", descFor(VRK_FMT_RGB8, 20, 12), {0, tooShort}, 50,
         VRK_ERR_RANGE},
        {"a curve without samples", descFor(VRK_FMT_RGB8, 20, 12), {256, nullptr}, 50,
         VRK_ERR_RANGE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VrkDRC_PreRender(e.ctx, c.desc, &c.curve, c.blend), c.result) << c.what;
        EXPECT_EQ(memcmp(&before, e.ctx, sizeof before), 0) << c.what;
    }
    // A context without an allocator (only a broken one can be) changes nothing either.
    e.ctx->allocate = nullptr;
    const EngineContext withoutAllocator = *e.ctx;
    const ToneCurve curve{3, kCurve};
    // With allocate cleared, a call that would copy a new curve is refused with VRK_ERR_NOT_READY.
    EXPECT_EQ(VrkDRC_PreRender(e.ctx, descFor(VRK_FMT_RGB8, 20, 12), &curve, 50),
              VRK_ERR_NOT_READY);
    EXPECT_EQ(memcmp(&withoutAllocator, e.ctx, sizeof withoutAllocator), 0);
    // ... but the description is still tested first.
    EXPECT_EQ(VrkDRC_PreRender(e.ctx, bad, &curve, 50), VRK_ERR_FORMAT);
    // The allocator is put back before the destructor runs VrkClose.
    e.ctx->allocate = before.allocate;
}

TEST(Interface, NullContext) {
    const ToneCurve curve{3, kCurve};
    DrcParams p{};
    VrkDRC_DefaultParameters(&p, VRK_PARAMS_DEFAULT);
    BlockDesc b{};
    // Every call that needs a context reports VRK_ERR_NOT_READY for null. The zero block and
    // params are never looked at.
    EXPECT_EQ(VrkDRC_PreAnalyze(nullptr, analysisFor(VRK_FMT_RGB8, 4, 4)), VRK_ERR_NOT_READY);
    EXPECT_EQ(VrkDRC_AnalyzeBlock(nullptr, b), VRK_ERR_NOT_READY);
    EXPECT_EQ(VrkDRC_PostAnalyze(nullptr, &p, 3300), VRK_ERR_NOT_READY);
    EXPECT_EQ(VrkDRC_Process(nullptr, p), VRK_ERR_NOT_READY);
    EXPECT_EQ(VrkDRC_PreRender(nullptr, descFor(VRK_FMT_RGBX8, 4, 4), &curve, 80),
              VRK_ERR_NOT_READY);
    EXPECT_EQ(VrkDRC_RenderBlock(nullptr, b, b), VRK_ERR_NOT_READY);
    // VrkDRC_PostRender and VrkClose accept a null context and return VRK_OK.
    EXPECT_EQ(VrkDRC_PostRender(nullptr, 0), VRK_OK);
    EXPECT_EQ(VrkClose(nullptr), VRK_OK);
}

TEST(Interface, UninitialisedContextIsNotReady) {
    Engine e;
    // Clearing the flag leaves the memory allocated, but the calls that work on image data refuse
    // to run.
    e.ctx->initialised = 0;
    DrcParams p{};
    VrkDRC_DefaultParameters(&p, VRK_PARAMS_DEFAULT);
    BlockDesc b{};
    EXPECT_EQ(VrkDRC_AnalyzeBlock(e.ctx, b), VRK_ERR_NOT_READY);
    EXPECT_EQ(VrkDRC_Process(e.ctx, p), VRK_ERR_NOT_READY);
    EXPECT_EQ(VrkDRC_RenderBlock(e.ctx, b, b), VRK_ERR_NOT_READY);
    // The others do not test the flag.
    EXPECT_EQ(VrkDRC_PreAnalyze(e.ctx, analysisFor(VRK_FMT_RGB8, 4, 4)), VRK_OK);
    EXPECT_EQ(VrkDRC_PostAnalyze(e.ctx, &p, 3300), VRK_OK);
    // The flag is restored before the destructor closes the context.
    e.ctx->initialised = 1;
}

TEST(Interface, PostRenderIgnoresItsArguments) {
    Engine e;
    // Every word, including negative and large ones, returns VRK_OK.
    for (int32_t word : {0, 1, -1, 123456}) EXPECT_EQ(VrkDRC_PostRender(e.ctx, word), VRK_OK);
}
