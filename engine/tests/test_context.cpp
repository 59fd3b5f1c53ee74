// The context's memory: what VrkInitialise obtains, in which order and size,
// how the planes are laid out inside it, and how all of it goes back.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "caller_fixtures.h"
#include "context.h"

using fixtures::record;

namespace {

// Each context-size test expects this as the first allocation: the context is obtained before any
// work block.
const uint32_t kContextBytes = uint32_t(sizeof(EngineContext));

// Routes every allocate and release through the recording fixtures, so the tests can check the
// sizes asked for, the order of the calls and which blocks went back.
InitParams recordingInit(int32_t preview, int32_t maxWidth, int32_t maxHeight) {
    return InitParams{1, 0, preview, maxWidth, maxHeight, 0, fixtures::recordingAllocate,
                      fixtures::recordingRelease};
}

struct Block {
    const char* base;
    uint32_t size;
};

// Indices count the allocate calls in the order they were made; .at throws if fewer calls were
// recorded.
Block blockOf(int index) {
    const fixtures::AllocCall& a = record().allocations.at(size_t(index));
    return Block{static_cast<const char*>(a.block), a.size};
}

// The plane's samples (stride x height floats) lie inside the block, on a
// float boundary.
void expectInside(const PlaneDesc& p, const Block& b, const char* what) {
    const char* start = reinterpret_cast<const char*>(p.data);
    // The cast to size_t comes before the multiplication, so the byte count is computed in size_t.
    size_t bytes = size_t(p.stride) * p.height * p.channels * 4;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(start) % 4, 0u) << what;
    EXPECT_GE(start, b.base) << what;
    EXPECT_LE(start + bytes, b.base + b.size) << what;
}

void expectPlane(const PlaneDesc& p, uint32_t w, uint32_t h, uint32_t stride, const char* what) {
    EXPECT_EQ(p.width, w) << what;
    EXPECT_EQ(p.height, h) << what;
    EXPECT_EQ(p.channels, 1u) << what;
    EXPECT_EQ(p.stride, stride) << what;
}

}  // namespace

// At 6000 x 5000, each full plane block is 6000·5000·4 + 10 = 120,000,010 bytes, the planeBytes
// rule. The fourth work block adds the row buffer: 192,000 floats (32 · 6000) take 768,000 + 10
// bytes. The last block is the five-sample tone curve, 20 bytes.
TEST(ContextMemory, FullResolutionContextForTheApplicationsMaximum) {
    record().reset();
    EngineContext* ctx = nullptr;
    ASSERT_EQ(VrkInitialise(&ctx, recordingInit(0, 6000, 5000)), VRK_OK);
    ASSERT_NE(ctx, nullptr);
    const std::vector<uint32_t> expected = {kContextBytes, 120000010u, 120000010u,
                                            120000010u,    120768020u, 20u};
    EXPECT_EQ(record().sizes(), expected);
    EXPECT_EQ(record().allocations[0].block, ctx);

    // Quarter planes 1500 x 1250 in rows of 1504; their five slots take
    // 37,600,000 bytes at the start of the deviation block.
    expectPlane(ctx->blackLevelPlane, 1500, 1250, 1504, "black level");
    const char* deviation = reinterpret_cast<const char*>(ctx->deviationPlane.data);
    // One quarter slot is 1504 · 1250 = 1,880,000 floats. Black level sits in slot 0, white level
    // in slot 2 and pyramid scratch in slot 4.
    const size_t q = 1880000 * 4;
    EXPECT_EQ(reinterpret_cast<const char*>(ctx->blackLevelPlane.data), deviation);
    EXPECT_EQ(reinterpret_cast<const char*>(ctx->whiteLevelPlane.data), deviation + 2 * q);
    EXPECT_EQ(reinterpret_cast<const char*>(ctx->pyramidScratch.data), deviation + 4 * q);
    // 5q = 37,600,000 bytes, so the five slots fit inside the deviation block.
    EXPECT_LE(5 * q, 120000010u);
    expectPlane(ctx->rowBuffer, 192000, 1, 192000, "row buffer");
    expectPlane(ctx->analysisPlane, 6000, 5000, 6000, "analysis");

    expectInside(ctx->analysisPlane, blockOf(1), "analysis");
    expectInside(ctx->gainPlane, blockOf(2), "gain");
    expectInside(ctx->deviationPlane, blockOf(3), "deviation");
    expectInside(ctx->pyramidScratch, blockOf(3), "pyramid scratch");
    expectInside(ctx->scratchPlane, blockOf(4), "scratch");
    expectInside(ctx->rowBuffer, blockOf(4), "row buffer");
    EXPECT_EQ(reinterpret_cast<const char*>(ctx->scratchPlane.data), blockOf(4).base);
    // The row buffer must start past the scratch plane's 6000 · 5000 floats, so the two cannot
    // overlap.
    EXPECT_GE(reinterpret_cast<const char*>(ctx->rowBuffer.data),
              blockOf(4).base + size_t(ctx->scratchPlane.stride) * 5000 * 4);

    EXPECT_EQ(ctx->toneCurve.count, 5u);
    EXPECT_EQ(static_cast<void*>(ctx->toneCurve.samples), record().allocations[5].block);
    // The tone curve starts as the identity: five samples from 0 to 1 in steps of 0.25.
    const float identity[5] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
    EXPECT_EQ(memcmp(ctx->toneCurve.samples, identity, sizeof identity), 0);
    EXPECT_EQ(ctx->initialised, 1);

    EXPECT_EQ(VrkClose(ctx), VRK_OK);
    // The work blocks in release order, the tone curve, the context last.
    EXPECT_EQ(record().releaseOrder(), (std::vector<int>{1, 2, 3, 4, 5, 0}));
}

// Preview mode fixes the maximum at 160 x 120. That makes the analysis block 160·120·4 + 10 =
// 76,810 bytes. The second block, 404,540 bytes, is five times 76,810 plus the 5120-float row
// buffer (5120·4 + 10).
TEST(ContextMemory, PreviewContextIgnoresTheMaximumSize) {
    // Includes {-1, 7}, which full-size mode refuses. Preview mode accepts it because it does not
    // use the given maximum.
    const int32_t maxima[][2] = {{0, 0}, {6000, 5000}, {-1, 7}};
    for (const auto& m : maxima) {
        record().reset();
        EngineContext* ctx = nullptr;
        ASSERT_EQ(VrkInitialise(&ctx, recordingInit(3, m[0], m[1])), VRK_OK) << m[0];
        EXPECT_EQ(record().sizes(), (std::vector<uint32_t>{kContextBytes, 76810u, 404540u, 20u}));
        EXPECT_EQ(ctx->maxWidth, 160);
        EXPECT_EQ(ctx->maxHeight, 120);
        expectPlane(ctx->rowBuffer, 5120, 1, 5120, "row buffer");

        // Six planes back to back in the single block, none overlapping the next.
        const PlaneDesc* order[] = {&ctx->blackLevelPlane, &ctx->whiteLevelPlane,
                                    &ctx->pyramidScratch,  &ctx->gainPlane,
                                    &ctx->scratchPlane,    &ctx->rowBuffer};
        EXPECT_EQ(static_cast<void*>(ctx->blackLevelPlane.data), record().allocations[2].block);
        for (size_t i = 0; i < 6; ++i) {
            expectInside(*order[i], blockOf(2), "preview plane");
            if (i > 0) {
                // Each plane must begin at or after the end of the previous plane's stride x
                // height floats.
                EXPECT_GE(order[i]->data, order[i - 1]->data + size_t(order[i - 1]->stride) *
                                                                   order[i - 1]->height);
            }
        }
        expectInside(ctx->analysisPlane, blockOf(1), "analysis");
        // The deviation plane is the black-level plane's memory and geometry.
        EXPECT_EQ(memcmp(&ctx->deviationPlane, &ctx->blackLevelPlane, sizeof(PlaneDesc)), 0);

        VrkClose(ctx);
        EXPECT_EQ(record().releaseOrder(), (std::vector<int>{1, 2, 3, 0}));
    }
}

// Whichever allocate call fails, every block obtained before goes back once,
// in release order with the context last, and the handle holds null.
TEST(ContextMemory, FailingAllocateAtEachCallUnwindsEverything) {
    struct Case {
        int32_t preview;
        int failAt;
        std::vector<int> released;
    };
    // Full-size mode makes six allocate calls, numbered 0 to 5; preview makes four, 0 to 3. A
    // failure at call 0 leaves nothing to release.
    const Case cases[] = {
        {0, 0, {}},           {0, 1, {0}},          {0, 2, {1, 0}},      {0, 3, {1, 2, 0}},
        {0, 4, {1, 2, 3, 0}}, {0, 5, {1, 2, 3, 4, 0}}, {1, 0, {}},       {1, 1, {0}},
        {1, 2, {1, 0}},       {1, 3, {1, 2, 0}},
    };
    for (const Case& c : cases) {
        record().reset(c.failAt);
        // The handle starts non-null so the test can show that VrkInitialise writes null into it
        // on failure.
        EngineContext* ctx = reinterpret_cast<EngineContext*>(&record());  // not null before
        EXPECT_EQ(VrkInitialise(&ctx, recordingInit(c.preview, 200, 100)), VRK_ERR_NO_MEMORY)
            << "preview " << c.preview << " fail at " << c.failAt;
        EXPECT_EQ(ctx, nullptr);
        // failAt + 1 recorded calls mean that no allocate is attempted after the one that failed.
        EXPECT_EQ(record().allocations.size(), size_t(c.failAt + 1));
        EXPECT_EQ(record().releaseOrder(), c.released)
            << "preview " << c.preview << " fail at " << c.failAt;
    }
}

TEST(ContextMemory, MaximumSizesTheWorkMemoryCannotHoldAreRefused) {
    struct Case {
        const char* what;
        int32_t maxWidth, maxHeight;
    };
    const Case cases[] = {
        {"negative width", -1, 100},
        {"negative height", 100, -5},
        {"a row buffer beyond 32 bits", 40000000, 1},
        {"an analysis block beyond 32 bits", 100000, 100000},
    };
    for (const Case& c : cases) {
        record().reset();
        EngineContext* ctx = nullptr;
        EXPECT_EQ(VrkInitialise(&ctx, recordingInit(0, c.maxWidth, c.maxHeight)),
                  VRK_ERR_NO_MEMORY)
            << c.what;
        EXPECT_EQ(ctx, nullptr) << c.what;
        // Only the context was obtained (an oversized block is never asked
        // for), and it went back.
        EXPECT_EQ(record().allocations.size(), 1u) << c.what;
        EXPECT_EQ(record().releaseOrder(), (std::vector<int>{0})) << c.what;
    }
}

TEST(ContextMemory, TinyMaximumSizesTheDeviationBlockForTheQuarterSlots) {
    record().reset();
    EngineContext* ctx = nullptr;
    ASSERT_EQ(VrkInitialise(&ctx, recordingInit(0, 4, 4)), VRK_OK);
    // Planes of 16 x 4 floats take 266 bytes; the five 1 x 1 quarter planes
    // in rows of 16 need 320; the row buffer is 1000 in a row of 1008.
    EXPECT_EQ(record().sizes(),
              (std::vector<uint32_t>{kContextBytes, 266u, 266u, 320u, 266u + 4042u, 20u}));
    expectInside(ctx->pyramidScratch, blockOf(3), "pyramid scratch");
    expectInside(ctx->rowBuffer, blockOf(4), "row buffer");
    VrkClose(ctx);
}

// A zero maximum still initialises successfully, but then even a 1 x 1 image is rejected with
// VRK_ERR_FORMAT.
TEST(ContextMemory, ZeroMaximumStillGivesAContextThatAcceptsNoImage) {
    record().reset();
    EngineContext* ctx = nullptr;
    ASSERT_EQ(VrkInitialise(&ctx, recordingInit(0, 0, 0)), VRK_OK);
    AnalysisDesc one = fixtures::analysisFor(VRK_FMT_RGB8, 1, 1);
    EXPECT_EQ(VrkDRC_PreAnalyze(ctx, one), VRK_ERR_FORMAT);
    VrkClose(ctx);
    // Every block that was obtained goes back; the release count equals the allocation count.
    EXPECT_EQ(record().releases.size(), record().allocations.size());
}

// setPlaneGeometry re-describes the existing planes for a smaller working size. Stride is
// padRow(w). The quarter size is ceil(w/4) x ceil(h/4), e.g. 33 x 47 gives 9 x 12 with rows of 16.
// The row buffer is max(1000, 32 · max(w, h)) floats with a padded stride, e.g. 47 gives 1504.
TEST(PlaneGeometry, LayoutsForAWorkingSize) {
    EngineContext* ctx = nullptr;
    ASSERT_EQ(VrkInitialise(&ctx, fixtures::fullInit(64, 48)), VRK_OK);
    struct Case {
        uint32_t w, h;
        uint32_t stride, qw, qh, qStride, rowLength, rowStride;
    };
    const Case cases[] = {
        {31, 31, 32, 8, 8, 16, 1000, 1008},
        {32, 10, 32, 8, 3, 16, 1024, 1024},
        {1, 1, 16, 1, 1, 16, 1000, 1008},
        {64, 48, 64, 16, 12, 16, 2048, 2048},
        {33, 47, 48, 9, 12, 16, 1504, 1504},
        {17, 5, 32, 5, 2, 16, 1000, 1008},
    };
    for (const Case& c : cases) {
        setPlaneGeometry(*ctx, c.w, c.h);
        for (const PlaneDesc* p : {&ctx->analysisPlane, &ctx->gainPlane, &ctx->scratchPlane,
                                   &ctx->deviationPlane})
            expectPlane(*p, c.w, c.h, c.stride, "full-size plane");
        for (const PlaneDesc* p : {&ctx->blackLevelPlane, &ctx->whiteLevelPlane,
                                   &ctx->pyramidScratch})
            expectPlane(*p, c.qw, c.qh, c.qStride, "quarter plane");
        expectPlane(ctx->rowBuffer, c.rowLength, 1, c.rowStride, "row buffer");
    }
    VrkClose(ctx);
}

// In preview mode the level and gain planes take the working size at full resolution: 100 gives
// stride 112 and a row buffer of 3200. The deviation descriptor keeps its 160 x 120 geometry, and
// no data pointer moves.
TEST(PlaneGeometry, PreviewLayoutKeepsTheDeviationPlanesDescriptor) {
    InitParams init = fixtures::fullInit(0, 0);
    init.previewMode = 1;
    EngineContext* ctx = nullptr;
    ASSERT_EQ(VrkInitialise(&ctx, init), VRK_OK);
    const PlaneDesc deviation = ctx->deviationPlane;
    float* const data[] = {ctx->blackLevelPlane.data, ctx->gainPlane.data, ctx->rowBuffer.data};
    setPlaneGeometry(*ctx, 100, 72);
    expectPlane(ctx->blackLevelPlane, 100, 72, 112, "black level");
    expectPlane(ctx->pyramidScratch, 100, 72, 112, "pyramid scratch");
    expectPlane(ctx->gainPlane, 100, 72, 112, "gain");
    expectPlane(ctx->rowBuffer, 3200, 1, 3200, "row buffer");
    EXPECT_EQ(memcmp(&ctx->deviationPlane, &deviation, sizeof deviation), 0);
    expectPlane(ctx->deviationPlane, 160, 120, 160, "deviation");
    EXPECT_EQ(ctx->blackLevelPlane.data, data[0]);
    EXPECT_EQ(ctx->gainPlane.data, data[1]);
    EXPECT_EQ(ctx->rowBuffer.data, data[2]);
    VrkClose(ctx);
}

TEST(PlaneGeometry, SizeHelpers) {
    struct Case {
        uint32_t n, padded, quarter;
    };
    // padRow rounds up to a multiple of 16 and leaves 0 as 0. quarterSize is ceil(n/4); for
    // example, 6001 pads to 6016 and quarters to 1501.
    const Case cases[] = {{0, 0, 0},     {1, 16, 1},     {4, 16, 1},       {5, 16, 2},
                          {16, 16, 4},   {17, 32, 5},    {6000, 6000, 1500}, {6001, 6016, 1501},
                          {1500, 1504, 375}};
    for (const Case& c : cases) {
        EXPECT_EQ(padRow(c.n), c.padded) << c.n;
        PlaneDesc p{c.n, c.n, 1, padRow(c.n), nullptr};
        // The 99 sentinels show that quarterSize writes both outputs, including when n is 0.
        uint32_t qw = 99, qh = 99;
        quarterSize(p, &qw, &qh);
        EXPECT_EQ(qw, c.quarter) << c.n;
        EXPECT_EQ(qh, c.quarter) << c.n;
        // planeBytes is stride · height · 4 plus 10 bytes, the same extra that appears in every
        // block size above.
        EXPECT_EQ(planeBytes(p), c.padded * c.n * 4 + 10) << c.n;
    }
}
