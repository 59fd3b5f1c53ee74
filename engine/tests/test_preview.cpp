// Preview mode: thumbnail geometry and sampling, the slice arrays, the weight
// table, the grid fit with its fill-in of failed slices, the dump files and the
// model the renderer evaluates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "analysis.h"
#include "context.h"
#include "preview.h"
#include "tarnwick.h"

namespace {

// Plain malloc and free, passed to VrkInitialise as the context's memory callbacks.
void* allocateBlock(uint32_t size) { return malloc(size); }
void releaseBlock(void* block) { free(block); }

// Returns nullptr when initialisation fails, which each caller turns into a failed ASSERT; the
// full-resolution context in the render comparison differs in having 0 as the third field and in
// giving a width and height.
EngineContext* openPreviewContext() {
    InitParams init = {1, 0, 1, 0, 0, 0, allocateBlock, releaseBlock};
    EngineContext* ctx = nullptr;
    if (VrkInitialise(&ctx, init) != VRK_OK) return nullptr;
    return ctx;
}

// Four bytes per pixel, 8-bit sRGB with the extra channel last; the render helper and the limit
// tests share this description.
ImageDesc rgbx8(int32_t width, int32_t height) {
    return ImageDesc{width,         height,        VRK_MODEL_RGBX,   1, VRK_EXTRA_LAST, 0,
                     VRK_RESERVED6, VRK_SAMPLE_U8, VRK_TRANSFER_SRGB};
}

AnalysisDesc analysisDesc(int32_t width, int32_t height, int32_t range, int32_t columns,
                          int32_t rows) {
    return AnalysisDesc{rgbx8(width, height), range, columns, rows};
}

// A plane with its own memory, laid out as the engine lays out its planes.
struct TestPlane {
    std::vector<float> memory;
    PlaneDesc desc;
    // The stride comes from padRow, and the padding also receives fill, which lets the dump test
    // tell padding copied from memory apart from written zeros.
    TestPlane(uint32_t width, uint32_t height, float fill = 0.0f)
        : memory(size_t(padRow(width)) * height, fill) {
        desc = PlaneDesc{width, height, 1, padRow(width), memory.data()};
    }
    // Indexes through the stride, so x may run up to the padded width.
    float& at(uint32_t x, uint32_t y) { return memory[size_t(y) * desc.stride + x]; }
};

// Runs a test body inside a fresh temporary folder, so the dump files land
// there, and returns to the previous folder afterwards.
class InTempFolder : public ::testing::Test {
  protected:
    // The current folder is kept as an open descriptor so TearDown can return to it with fchdir;
    // mkdtemp creates a folder with a unique name, and chdir makes the relative dump names land
    // inside it.
    void SetUp() override {
        previous_ = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(previous_, 0);
        char name[] = "/tmp/preview_test_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder_ = name;
        ASSERT_EQ(chdir(folder_.c_str()), 0);
    }
    // Returns to the saved folder and closes the descriptor before removing the temporary tree, so
    // the process never stays inside a deleted folder.
    void TearDown() override {
        ASSERT_EQ(fchdir(previous_), 0);
        close(previous_);
        std::string command = "rm -rf '" + folder_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    std::string folder_;

  private:
    int previous_ = -1;
};

// A missing or unreadable file gives an empty vector, so size checks fail with 0 instead of
// crashing.
std::vector<unsigned char> readFile(const char* name) {
    std::vector<unsigned char> bytes;
    FILE* f = fopen(name, "rb");
    if (!f) return bytes;
    unsigned char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return bytes;
}

// True for an entry of any kind with that name, a folder included.
bool fileExists(const char* name) {
    struct stat st;
    return stat(name, &st) == 0;
}

// ---- Thumbnail geometry -------------------------------------------------------

TEST(PreviewGeometry, ThumbnailSizeAndSteps) {
    struct Case {
        int32_t width, height;
        int32_t thumbWidth, thumbHeight;
        int32_t stepX, stepY;
    };
    // Steps and inverse steps are 16.16 fixed point: 2 << 16 is 2.0, and 73 over 37 gives (73 <<
    // 16) / 37 = 129300, about 1.97.
    const Case cases[] = {
        {160, 120, 80, 60, 2 << 16, 2 << 16},  // steps of 2.0
        {100, 50, 100, 50, 1 << 16, 1 << 16},  // its own thumbnail
        {72, 72, 72, 72, 1 << 16, 1 << 16},
        {73, 73, 37, 37, (73 << 16) / 37, (73 << 16) / 37},
        {6000, 4000, 108, 72, (6000 << 16) / 108, (4000 << 16) / 72},
        {4000, 6000, 72, 108, (4000 << 16) / 72, (6000 << 16) / 108},
        {6000, 2000, 215, 72, (6000 << 16) / 215, (2000 << 16) / 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        // Only the input width and height are set; everything else starts zeroed.
        EngineContext ctx = {};
        ctx.inputFormat.width = c.width;
        ctx.inputFormat.height = c.height;
        uint32_t th = 0, tw = 0;
        // The height pointer comes first in the argument list.
        computePreviewSize(ctx, &th, &tw);
        const ThumbGeometry& g = ctx.thumbGeometry;
        EXPECT_EQ(int32_t(tw), c.thumbWidth);
        EXPECT_EQ(int32_t(th), c.thumbHeight);
        EXPECT_EQ(g.thumbWidth, c.thumbWidth);
        EXPECT_EQ(g.thumbHeight, c.thumbHeight);
        EXPECT_EQ(g.srcWidth, c.width);
        EXPECT_EQ(g.srcHeight, c.height);
        EXPECT_EQ(g.stepX, c.stepX);
        EXPECT_EQ(g.stepY, c.stepY);
        // Half steps are the steps shifted right by one; inverse steps are thumbnail size over
        // source size, so 80 of 160 gives 32768, which is 0.5.
        EXPECT_EQ(g.halfStepX, c.stepX >> 1);
        EXPECT_EQ(g.halfStepY, c.stepY >> 1);
        EXPECT_EQ(g.invStepX, (c.thumbWidth << 16) / c.width);
        EXPECT_EQ(g.invStepY, (c.thumbHeight << 16) / c.height);
    }
}

TEST(PreviewGeometry, FirstCoveredIndex) {
    // 160 source columns, 80 thumbnail columns: samples at 1, 3, 5, ...
    const int32_t half = 1 << 16, inv = 1 << 15;
    struct Case {
        int32_t position, index;
    };
    const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {158, 79}, {159, 79}};
    for (const Case& c : cases)
        EXPECT_EQ(firstCoveredIndex(c.position, half, inv), c.index) << c.position;
}

// Records, for each thumbnail pixel, how often it was written and from which
// image pixel.
struct SampleLog {
    // block points at the block being sampled only while sample runs; record reads it to turn
    // block coordinates into image ones.
    int32_t thumbWidth = 0, thumbHeight = 0;
    const BlockDesc* block = nullptr;
    std::vector<int> writes;
    std::vector<int32_t> sourceX, sourceY;
    // Source coordinates start at -1, so a pixel never written shows in the coordinates as well as
    // in writes.
    SampleLog(int32_t tw, int32_t th)
        : thumbWidth(tw),
          thumbHeight(th),
          writes(size_t(tw) * th),
          sourceX(writes.size(), -1),
          sourceY(writes.size(), -1) {}
    // Has the shape of the callback sampleThumbnail takes, with the log passed through user; a
    // failed ASSERT returns from this callback and still marks the test as failed.
    static void record(void* user, int32_t blockRow, int32_t blockColumn, int32_t thumbRow,
                       int32_t thumbColumn) {
        SampleLog& log = *static_cast<SampleLog*>(user);
        ASSERT_GE(thumbRow, 0);
        ASSERT_LT(thumbRow, log.thumbHeight);
        ASSERT_GE(thumbColumn, 0);
        ASSERT_LT(thumbColumn, log.thumbWidth);
        ASSERT_GE(blockRow, 0);
        ASSERT_LT(blockRow, log.block->height);
        ASSERT_GE(blockColumn, 0);
        ASSERT_LT(blockColumn, log.block->width);
        size_t k = size_t(thumbRow) * log.thumbWidth + thumbColumn;
        log.writes[k] += 1;
        // Block-relative coordinates plus the block's origin give image coordinates, which is what
        // lets separate blocks be compared with one whole-image block.
        log.sourceX[k] = log.block->x + blockColumn;
        log.sourceY[k] = log.block->y + blockRow;
    }
    void sample(const ThumbGeometry& g, int32_t x, int32_t y, int32_t width, int32_t height) {
        BlockDesc b = {};
        b.x = x;
        b.y = y;
        b.width = width;
        b.height = height;
        // The address of a local, valid only until sample returns, so it is cleared afterwards.
        block = &b;
        sampleThumbnail(g, b, record, this);
        block = nullptr;
    }
};

ThumbGeometry geometryFor(int32_t width, int32_t height) {
    EngineContext ctx = {};
    ctx.inputFormat.width = width;
    ctx.inputFormat.height = height;
    uint32_t th, tw;
    computePreviewSize(ctx, &th, &tw);
    return ctx.thumbGeometry;
}

// One whole-image block writes each thumbnail pixel once, from the source
// pixel (tx * step + step / 2, ty * step + step / 2): for 160 x 120, pixel
// (2tx + 1, 2ty + 1); a 100 x 50 image is its own thumbnail.
TEST(PreviewSampling, OneBlockTakesTheCentreOfEachStep) {
    struct Case {
        int32_t width, height, scale, offset;
    };
    // 216 x 144 halves to 108 x 72; 100 x 50 keeps a step of 1.0 and takes each pixel itself.
    const Case cases[] = {{160, 120, 2, 1}, {100, 50, 1, 0}, {216, 144, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        ThumbGeometry g = geometryFor(c.width, c.height);
        ASSERT_EQ(g.thumbWidth, c.width / c.scale);
        ASSERT_EQ(g.thumbHeight, c.height / c.scale);
        SampleLog log(g.thumbWidth, g.thumbHeight);
        log.sample(g, 0, 0, c.width, c.height);
        for (int32_t ty = 0; ty < g.thumbHeight; ++ty)
            for (int32_t tx = 0; tx < g.thumbWidth; ++tx) {
                size_t k = size_t(ty) * g.thumbWidth + tx;
                ASSERT_EQ(log.writes[k], 1) << tx << ", " << ty;
                ASSERT_EQ(log.sourceX[k], c.scale * tx + c.offset);
                ASSERT_EQ(log.sourceY[k], c.scale * ty + c.offset);
            }
    }
}

// Splitting the image into blocks writes every thumbnail pixel once, from the
// same image pixel as one whole-image block. The sampling is separable, so
// each direction is checked on its own with the other one a single sample.
void expectSplitsAlongAxis(int32_t width, int32_t height, bool columns, int32_t stride) {
    ThumbGeometry full = geometryFor(width, height);
    ThumbGeometry g = full;
    // The other axis is reduced to one source pixel and one thumbnail pixel with step 1.0 and half
    // step 0.5, so only the axis under test varies.
    if (columns) {
        g.srcHeight = g.thumbHeight = 1;
        g.stepY = g.invStepY = 1 << 16;
        g.halfStepY = 1 << 15;
    } else {
        g.srcWidth = g.thumbWidth = 1;
        g.stepX = g.invStepX = 1 << 16;
        g.halfStepX = 1 << 15;
    }
    const int32_t length = columns ? width : height;
    auto run = [&](SampleLog& log, int32_t from, int32_t to) {
        if (columns)
            log.sample(g, from, 0, to - from, 1);
        else
            log.sample(g, 0, from, 1, to - from);
    };
    // The one-block reference; each thumbnail pixel must be written exactly once before any split
    // is compared with it.
    SampleLog whole(g.thumbWidth, g.thumbHeight);
    run(whole, 0, length);
    for (size_t k = 0; k < whole.writes.size(); ++k) ASSERT_EQ(whole.writes[k], 1) << k;
    const std::vector<int32_t>& reference = columns ? whole.sourceX : whole.sourceY;

    // Every split position when stride is 1; a stride of 7 keeps the 65535-wide case to about 9400
    // splits.
    for (int32_t split = 1; split < length; split += stride) {
        // Two blocks, and three with a one-pixel block at the split.
        for (int pieces = 2; pieces <= 3; ++pieces) {
            SampleLog log(g.thumbWidth, g.thumbHeight);
            run(log, 0, split);
            // The one-pixel middle block needs split + 1 below length; at the last split position
            // the three-piece pass repeats the two-piece one.
            if (pieces == 3 && split + 1 < length) {
                run(log, split, split + 1);
                run(log, split + 1, length);
            } else {
                run(log, split, length);
            }
            const std::vector<int32_t>& got = columns ? log.sourceX : log.sourceY;
            for (size_t k = 0; k < log.writes.size(); ++k) {
                ASSERT_EQ(log.writes[k], 1)
                    << width << " x " << height << " split at " << split << ", index " << k;
                ASSERT_EQ(got[k], reference[k]) << "split at " << split << ", index " << k;
            }
        }
    }
}

// Sizes whose steps are not whole numbers, such as 7919 x 5003, sit beside exact halvings and
// 65535 x 30000, the widest image PreAnalyze accepts.
TEST(PreviewSampling, BlocksFillTheThumbnailLikeOneBlock) {
    struct Case {
        int32_t width, height, stride;
    };
    const Case cases[] = {
        {160, 120, 1},  {100, 50, 1},    {6000, 4000, 1}, {4000, 6000, 1}, {3000, 2000, 1},
        {1001, 999, 1}, {7919, 5003, 1}, {217, 73, 1},    {145, 144, 1},   {65535, 30000, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        expectSplitsAlongAxis(c.width, c.height, true, c.stride);
        expectSplitsAlongAxis(c.width, c.height, false, c.stride);
    }
}

TEST(PreviewSampling, TwoDimensionalBlocksMatchOneBlock) {
    const int32_t width = 331, height = 217;
    ThumbGeometry g = geometryFor(width, height);
    SampleLog whole(g.thumbWidth, g.thumbHeight);
    whole.sample(g, 0, 0, width, height);
    // The cuts give six pieces along each axis, 36 blocks, with one-pixel pieces such as 5 to 6, 0
    // to 1 and 330 to 331, all sampled into one log.
    const int32_t cutsX[] = {0, 5, 6, 100, 201, 330, width};
    const int32_t cutsY[] = {0, 1, 3, 108, 109, 216, height};
    SampleLog log(g.thumbWidth, g.thumbHeight);
    for (size_t j = 0; j + 1 < sizeof cutsY / sizeof cutsY[0]; ++j)
        for (size_t i = 0; i + 1 < sizeof cutsX / sizeof cutsX[0]; ++i)
            log.sample(g, cutsX[i], cutsY[j], cutsX[i + 1] - cutsX[i], cutsY[j + 1] - cutsY[j]);
    EXPECT_EQ(log.writes, whole.writes);
    EXPECT_EQ(log.sourceX, whole.sourceX);
    EXPECT_EQ(log.sourceY, whole.sourceY);
}

TEST(PreviewSampling, BlockPastTheImageStaysInsideTheThumbnail) {
    ThumbGeometry g = geometryFor(160, 120);
    SampleLog log(g.thumbWidth, g.thumbHeight);
    log.sample(g, 100, 90, 500, 400);  // the recorder asserts every index
    // The last thumbnail pixel, (79, 59) of 80 x 60, is still written exactly once.
    EXPECT_EQ(log.writes[size_t(59) * 80 + 79], 1);
}

// ---- Slices and their memory --------------------------------------------------

TEST(PreviewSlices, SliceRangeOfTheDynamicRange) {
    struct Case {
        int32_t range, lowest, count;
    };
    // In every case the count is one more than minus the lowest slice: range 3300 gives slices -17
    // to 0, 18 in all; 442413 and 442414 straddle the step to one more slice.
    const Case cases[] = {{2, -2, 3}, {3300, -17, 18}, {442413, -26, 27}, {442414, -27, 28}};
    for (const Case& c : cases) {
        int32_t lowest = 0, count = 0;
        sliceRange(c.range, &lowest, &count);
        EXPECT_EQ(lowest, c.lowest) << c.range;
        EXPECT_EQ(count, c.count) << c.range;
    }
    // 27 slices of 16 points take 27 * 16 floats for solutions, 27 * 256 for matrices and 27 * 16
    // for vectors: 7776.
    EXPECT_EQ(gridSliceFloats(27, 16), 7776u);
}

TEST(PreviewSlices, ArraysAreCarvedBackToBack) {
    struct Case {
        int32_t columns, rows, range;
    };
    const Case cases[] = {{4, 4, 3300}, {2, 3, 2}, {8, 5, 442413}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.columns << " x " << c.rows << ", " << c.range);
        // Memory filled with -7 shows which floats allocateGridSlices writes and where it stops.
        std::vector<float> memory(60000, -7.0f);
        PreviewGrid grid = {};
        grid.gridColumns = c.columns;
        grid.gridRows = c.rows;
        // Nonzero sample counts that the allocation has to reset.
        for (uint32_t& s : grid.sliceSamples) s = 5;
        int32_t lowest = 0, count = 0;
        allocateGridSlices(grid, &lowest, &count, memory.data(), c.range);
        const size_t n = size_t(c.columns) * c.rows;
        float* base = memory.data();
        for (int32_t s = 0; s < count; ++s) {
            // For the 4 x 4 grid at range 3300, with 16 points and 18 slices, solutions start at
            // 0, matrices at 288 and vectors at 288 + 18 * 256 = 4896.
            EXPECT_EQ(grid.sliceSolution[s], base + s * n);
            EXPECT_EQ(grid.sliceMatrix[s], base + count * n + s * n * n);
            EXPECT_EQ(grid.sliceVector[s], base + count * n + count * n * n + s * n);
        }
        const size_t end = size_t(gridSliceFloats(count, int32_t(n)));
        // Only matrices and vectors are zeroed, up to the end gridSliceFloats gives; the solutions
        // keep their contents and the float after the end stays untouched.
        for (size_t k = 0; k < count * n; ++k) EXPECT_EQ(memory[k], -7.0f);  // solutions kept
        for (size_t k = count * n; k < end; ++k) ASSERT_EQ(memory[k], 0.0f) << k;
        EXPECT_EQ(memory[end], -7.0f);
        for (uint32_t s : grid.sliceSamples) EXPECT_EQ(s, 0u);
    }
}

// ---- Limits refused before anything is stored ------------------------------------

TEST(PreviewLimits, PreAnalyzeRefusesWhatThePreviewCannotHold) {
    struct Case {
        AnalysisDesc desc;
        int32_t code;
    };
    // Grids of 2 to 8 each way pass the range check, but their slice arrays must also fit: at 18
    // slices 7 x 7 needs 44982 floats and is accepted while 8 x 8 needs 76032 and is refused; 8 x
    // 8 at range 2 needs only 3 * 4224 = 12672.
    const Case cases[] = {
        {analysisDesc(160, 120, 3300, 4, 4), VRK_OK},
        {analysisDesc(2, 2, 3300, 4, 4), VRK_OK},
        {analysisDesc(65535, 30000, 3300, 4, 4), VRK_OK},        // 158 x 72
        {analysisDesc(6000, 2000, 3300, 4, 4), VRK_ERR_FORMAT},  // 215 x 72
        {analysisDesc(72, 121, 3300, 4, 4), VRK_ERR_FORMAT},     // its own thumbnail
        {analysisDesc(1, 100, 3300, 4, 4), VRK_ERR_FORMAT},
        {analysisDesc(100, 1, 3300, 4, 4), VRK_ERR_FORMAT},
        {analysisDesc(0, 0, 3300, 4, 4), VRK_ERR_FORMAT},
        {analysisDesc(-50, 40, 3300, 4, 4), VRK_ERR_FORMAT},
        {analysisDesc(65536, 40000, 3300, 4, 4), VRK_ERR_FORMAT},
        {analysisDesc(160, 120, 442413, 4, 4), VRK_OK},
        {analysisDesc(160, 120, 442414, 4, 4), VRK_ERR_RANGE},
        {analysisDesc(160, 120, 1000000000, 4, 4), VRK_ERR_RANGE},
        {analysisDesc(160, 120, 3300, 1, 4), VRK_ERR_RANGE},
        {analysisDesc(160, 120, 3300, 4, 1), VRK_ERR_RANGE},
        {analysisDesc(160, 120, 3300, 9, 4), VRK_ERR_RANGE},
        {analysisDesc(160, 120, 3300, 4, 9), VRK_ERR_RANGE},
        {analysisDesc(160, 120, 3300, 2, 2), VRK_OK},
        {analysisDesc(160, 120, 2, 8, 8), VRK_OK},
        {analysisDesc(160, 120, 3300, 7, 7), VRK_OK},
        {analysisDesc(160, 120, 3300, 8, 8), VRK_ERR_RANGE},  // slices beyond the planes
        {analysisDesc(160, 120, 442413, 6, 7), VRK_OK},
        {analysisDesc(160, 120, 442413, 8, 6), VRK_ERR_RANGE},
        // The description and the range are tested before the preview limits.
        {AnalysisDesc{{6000, 2000, 9, 1, 0, 0, 2, 0, 2}, 3300, 4, 4}, VRK_ERR_FORMAT},
        {analysisDesc(6000, 2000, 1, 4, 4), VRK_ERR_RANGE},
    };
    EngineContext* ctx = openPreviewContext();
    ASSERT_NE(ctx, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.desc.image.width << " x " << c.desc.image.height
                                        << ", range " << c.desc.dynamicRange << ", grid "
                                        << c.desc.gridColumns << " x " << c.desc.gridRows);
        // A refused call keeps what the last accepted one stored.
        ASSERT_EQ(VrkDRC_PreAnalyze(ctx, analysisDesc(100, 50, 3300, 3, 3)), VRK_OK);
        EXPECT_EQ(VrkDRC_PreAnalyze(ctx, c.desc), c.code);
        if (c.code != VRK_OK) {
            EXPECT_EQ(ctx->inputFormat.width, 100);
            EXPECT_EQ(ctx->thumbGeometry.thumbWidth, 100);
            EXPECT_EQ(ctx->previewGrid.gridColumns, 3);
            EXPECT_EQ(ctx->previewGrid.sliceCount, 18);
        }
    }
    VrkClose(ctx);
}

// Every grid and range that VrkDRC_PreAnalyze accepts is fitted inside the
// black-level, white-level and pyramid-scratch planes; every one it refuses
// for its memory would not be.
class PreviewLimitsInFolder : public InTempFolder {};

TEST_F(PreviewLimitsInFolder, AcceptedGridsFitTheirMemory) {
    EngineContext* ctx = openPreviewContext();
    ASSERT_NE(ctx, nullptr);
    const float* gainStart = ctx->gainPlane.data;
    const float* whiteStart = ctx->whiteLevelPlane.data;
    const int32_t ranges[] = {2, 3300, 100000, 442413};
    for (int32_t range : ranges)
        for (int32_t n = 2; n <= 8; ++n)
            for (int32_t m = 2; m <= 8; ++m) {
                SCOPED_TRACE(testing::Message() << n << " x " << m << ", range " << range);
                int32_t rc = VrkDRC_PreAnalyze(ctx, analysisDesc(8, 6, range, n, m));
                int32_t lowest, count;
                sliceRange(range, &lowest, &count);
                // Where the slice arrays would end if carved from the start of the black-level
                // plane, computed alike for accepted and refused grids.
                const float* end = ctx->blackLevelPlane.data + gridSliceFloats(count, n * m);
                if (rc != VRK_OK) {
                    EXPECT_EQ(rc, VRK_ERR_RANGE);
                    // A refusal for memory must mean the arrays would have run into the gain
                    // plane.
                    EXPECT_GT(end, gainStart);
                    continue;
                }
                EXPECT_LE(end, gainStart);
                // Known finite analysis values and targets, so the fit never works on whatever the
                // planes held before.
                for (uint32_t y = 0; y < 6; ++y)
                    for (uint32_t x = 0; x < 8; ++x) {
                        ctx->analysisPlane.data[y * ctx->analysisPlane.stride + x] = -0.5f;
                        ctx->gainPlane.data[y * ctx->gainPlane.stride + x] = -0.25f;
                    }
                fitPreviewGrid(*ctx);
                const PreviewGrid& grid = ctx->previewGrid;
                ASSERT_EQ(grid.sliceCount, count);
                // The arrays really start at the black-level plane, so the bound computed above is
                // the one the fit used.
                EXPECT_EQ(grid.sliceSolution[0], ctx->blackLevelPlane.data);
                EXPECT_LE(grid.sliceVector[count - 1] + n * m, gainStart);
                // The solutions outlive the fit, ahead of the render's work row.
                EXPECT_LE(grid.sliceSolution[count - 1] + n * m, whiteStart);
                EXPECT_TRUE(isfinite(grid.sliceSolution[count - 1][n * m - 1]));
            }
    VrkClose(ctx);
}

// ---- Weight table and control points ----------------------------------------------

TEST(PreviewTablesTest, WeightsFollowTheGaussianOfTheSpacing) {
    struct Case {
        int32_t width, height, columns;
        int32_t spacing, indexOffset;
    };
    // The spacing is the longer side less one, over 32, rounded up, and the offset is 32 spacings
    // minus that: 5999 / 32 rounds up to 188, and 2 x 2 gives spacing 1 with offset 32 - 1 = 31.
    const Case cases[] = {
        {160, 120, 4, 5, 1},       // M - 1 = 159
        {6000, 4000, 4, 188, 17},  // 32 * 188 - 5999
        {33, 2, 2, 1, 0},
        {2, 2, 8, 1, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        PreviewGrid grid = {};
        grid.gridColumns = c.columns;
        grid.gridRows = 3;
        PreviewTables tables = {};
        buildPreviewTables(grid, tables, c.height, c.width);
        EXPECT_EQ(tables.indexOffset, c.indexOffset);
        EXPECT_FLOAT_EQ(tables.invSpacing, 1.0f / float(c.spacing));
        // The Gaussian widens with the image and narrows with more columns: 160 x 120 over 4
        // columns gives 560 / 12, about 46.7.
        const double sigma = 2.0 * (c.width + c.height) / (3.0 * c.columns);
        for (int q = 0; q <= 64; ++q) {
            double d = double(q - 32) * c.spacing;
            EXPECT_NEAR(tables.weights[q], exp(-0.5 * d * d / (sigma * sigma)), 2e-7) << q;
            // Entry 32 is distance zero, and entries the same distance either side must be equal
            // exactly, not just close.
            EXPECT_EQ(tables.weights[q], tables.weights[64 - q]);
        }
        EXPECT_EQ(tables.weights[32], 1.0f);
    }
}

TEST(PreviewTablesTest, WeightLookupInterpolatesAndClamps) {
    PreviewTables tables = {};
    tables.invSpacing = 0.2f;  // spacing 5
    for (int q = 0; q <= 64; ++q) tables.weights[q] = float(q * q);
    struct Case {
        int32_t e;
        float weight;
    };
    // The position is e over the spacing: 162 gives 32.4, so 0.4 of entry 33 and 0.6 of entry 32;
    // below 0 the lookup reads entry 0 and from position 64 on entry 64.
    const Case cases[] = {
        {0, 0.0f},
        {5, 1.0f},
        {160, 1024.0f},
        {162, 0.4f * 1089.0f + 0.6f * 1024.0f},
        {318, 0.6f * 4096.0f + 0.4f * 3969.0f},
        {320, 4096.0f},  // p = 64 reads W[64] alone
        {321, 4096.0f},
        {100000, 4096.0f},
        {-3, 0.0f},
        {-100000, 0.0f},
    };
    for (const Case& c : cases) EXPECT_NEAR(previewWeight(tables, c.e), c.weight, 2e-3) << c.e;
}

TEST(PreviewTablesTest, ControlPointsSitOnTheWeightPeak) {
    PreviewGrid grid = {};
    grid.gridColumns = 4;
    grid.gridRows = 3;
    PreviewTables tables = {};
    buildPreviewTables(grid, tables, 120, 160);
    setControlPointOffsets(grid, tables, 120, 160);
    // Rows 0, 60, 119 and columns 0, 53, 106, 159; offsets are 32k minus them.
    const int32_t rows[] = {0, 60, 119}, columns[] = {0, 53, 106, 159};
    for (int i = 0; i < 3; ++i) {
        // 32 spacings of 5 make 160, so each offset plus its row is 160, position 32, the table's
        // peak.
        EXPECT_EQ(tables.rowOffsets[i], 160 - rows[i]);
        EXPECT_EQ(previewWeight(tables, tables.rowOffsets[i] + rows[i]), 1.0f);
    }
    for (int j = 0; j < 4; ++j) EXPECT_EQ(tables.columnOffsets[j], 160 - columns[j]);
}

// ---- Cholesky and the fill-in of failed slices ---------------------------------

TEST(PreviewSolve, CholeskySolvesPositiveDefiniteSystems) {
    struct Case {
        int n;
        std::vector<float> matrix, rhs, solution;
    };
    // Matrices are row-major; the 2 x 2 case is 4a + 2b = 8 and 2a + 3b = 7, giving 1.25 and 1.5.
    const Case cases[] = {
        {1, {4}, {2}, {0.5f}},
        {2, {4, 2, 2, 3}, {8, 7}, {1.25f, 1.5f}},
        {3, {4, 12, -16, 12, 37, -43, -16, -43, 98}, {-20, -43, 192}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        std::vector<float> a = c.matrix, x(c.n, 0.0f);
        ASSERT_TRUE(solveCholesky(a.data(), x.data(), c.rhs.data(), c.n));
        for (int i = 0; i < c.n; ++i) EXPECT_NEAR(x[i], c.solution[i], 1e-5) << c.n << ", " << i;
    }
}

TEST(PreviewSolve, CholeskyOfALargeSystemMatchesTheProduct) {
    const int n = 45;
    std::vector<float> b(size_t(n) * n), a(size_t(n) * n), x(n), rhs(n);
    // A fixed linear congruential sequence, so the system is the same on every run.
    unsigned seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return float((seed >> 8) & 0xFFFF) / 65536.0f - 0.5f;
    };
    for (float& v : b) v = next();
    std::vector<double> truth(n);
    for (int i = 0; i < n; ++i) truth[i] = next();
    // A = B^T B + I, rhs = A truth.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = i == j ? 1.0 : 0.0;
            for (int k = 0; k < n; ++k) s += double(b[k * n + i]) * b[k * n + j];
            a[i * n + j] = float(s);
        }
    for (int i = 0; i < n; ++i) {
        double s = 0;
        for (int j = 0; j < n; ++j) s += double(a[i * n + j]) * truth[j];
        rhs[i] = float(s);
    }
    ASSERT_TRUE(solveCholesky(a.data(), x.data(), rhs.data(), n));
    for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], truth[i], 2e-3) << i;
}

TEST(PreviewSolve, CholeskyFailsOnANonPositivePivotAndKeepsTheSolution) {
    const float nan = NAN;
    // In the indefinite matrix the second pivot is 1 - 2 * 2 / 1 = -3.
    const std::vector<float> cases[] = {
        {0, 0, 0, 1},    // zero pivot
        {1, 2, 2, 1},    // indefinite: second pivot -3
        {-1, 0, 0, 1},   // negative pivot
        {nan, 0, 0, 1},  // not a number
        {1, 0, 0, nan},
    };
    for (const std::vector<float>& m : cases) {
        std::vector<float> a = m, x = {9.0f, 9.0f};
        const float rhs[] = {1, 1};
        EXPECT_FALSE(solveCholesky(a.data(), x.data(), rhs, 2));
        // A failed solve must leave both 9s in place.
        EXPECT_EQ(x[0], 9.0f);
        EXPECT_EQ(x[1], 9.0f);
    }
}

// Six slices of a 2 x 2 grid; slice s solves to (s+1) * (1, 2, 3, 4) when it
// is marked solvable, and has a negative pivot otherwise.
struct SliceStack {
    enum { kSlices = 6, kPoints = 4 };
    std::vector<float> memory;
    PreviewGrid grid = {};
    explicit SliceStack(const std::vector<bool>& solvable)
        : memory(gridSliceFloats(kSlices, kPoints), 0.0f) {
        grid.gridColumns = grid.gridRows = 2;
        grid.sliceCount = kSlices;
        float* p = memory.data();
        for (int s = 0; s < kSlices; ++s) grid.sliceSolution[s] = p + s * kPoints;
        p += kSlices * kPoints;
        for (int s = 0; s < kSlices; ++s) grid.sliceMatrix[s] = p + s * kPoints * kPoints;
        p += kSlices * kPoints * kPoints;
        for (int s = 0; s < kSlices; ++s) grid.sliceVector[s] = p + s * kPoints;
        for (int s = 0; s < kSlices; ++s) {
            for (int c = 0; c < kPoints; ++c) {
                // 777 marks coefficients that a solve or the fill-in has to replace.
                grid.sliceSolution[s][c] = 777.0f;  // must be overwritten
                // A diagonal of 2 against the vector 2 (s + 1)(c + 1) solves to (s + 1)(c + 1); -1
                // on the diagonal is a negative pivot, so the slice fails.
                grid.sliceMatrix[s][c * kPoints + c] = solvable[s] ? 2.0f : -1.0f;
                grid.sliceVector[s][c] = 2.0f * float((s + 1) * (c + 1));
            }
        }
    }
    float value(int s, int c) const { return grid.sliceSolution[s][c]; }
};

TEST(PreviewSolve, FailedSlicesTakeTheirNeighboursSolutions) {
    struct Case {
        std::vector<bool> solvable;
        // Per slice: the solution as a multiple of (1, 2, 3, 4).
        std::vector<float> scale;
    };
    // A failed slice between two solved ones takes the straight line between them by slice index;
    // below the first solved slice or above the last, it copies that slice. With slices 0 and 4
    // solved, slices 1 to 3 get 2, 3 and 4.
    const Case cases[] = {
        // 2 and 5 solve: 3 = 2/3 of 2 + 1/3 of 5, 4 = 1/3 of 2 + 2/3 of 5; 0, 1 copy 2.
        {{false, false, true, false, false, true}, {3, 3, 3, 4, 5, 6}},
        {{true, true, true, true, true, true}, {1, 2, 3, 4, 5, 6}},
        // The top slices copy the last solved one.
        {{false, true, false, false, false, false}, {2, 2, 2, 2, 2, 2}},
        {{true, false, false, false, true, false}, {1, 2, 3, 4, 5, 5}},
        // Nothing solves: every solution is zero.
        {{false, false, false, false, false, false}, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SliceStack stack(c.solvable);
        solveGridSlices(stack.grid, SliceStack::kSlices);
        for (int s = 0; s < SliceStack::kSlices; ++s)
            for (int k = 0; k < SliceStack::kPoints; ++k)
                EXPECT_NEAR(stack.value(s, k), c.scale[s] * float(k + 1), 1e-5)
                    << "slice " << s << ", coefficient " << k;
    }
}

// ---- Accumulation and regularisation -------------------------------------------

// The three slices of a range of 2 (standing for -1, -0.5 and 0) for a 2 x 2
// grid over a 2 x 2 image, its own thumbnail.
struct SmallSystem {
    std::vector<float> memory;
    PreviewGrid grid = {};
    PreviewTables tables = {};
    int32_t lowest = 0, count = 0;
    SmallSystem() : memory(gridSliceFloats(3, 4), 0.0f) {
        grid.gridColumns = grid.gridRows = 2;
        allocateGridSlices(grid, &lowest, &count, memory.data(), 2);
        buildPreviewTables(grid, tables, 2, 2);
    }
    void accumulate(float value, float target) {
        // Every pixel gets the same analysis value and the same target.
        TestPlane analysis(2, 2, value), gain(2, 2, target);
        accumulateGridSystem(analysis.desc, gain.desc, grid, tables, 2, 2, lowest, count);
    }
};

// The control points are the image's pixels, so a pixel's weight for its own
// row or column is 1 and for the other one w = exp(-0.5 / sigma^2), sigma = 8 / 6.
TEST(PreviewFit, AccumulationOfATwoByTwoThumbnail) {
    SmallSystem system;
    system.accumulate(-1.0f, -0.3f);
    const PreviewGrid& grid = system.grid;
    // sigma = 2 (2 + 2) / (3 * 2), and w = exp(-0.28125), about 0.755.
    const double sigma = 8.0 / 6.0, w = exp(-0.5 / (sigma * sigma));
    // Summed over the two pixels along one axis: a point with itself gives 1 + w², two different
    // points 2w.
    auto pair = [&](int a, int b) { return a == b ? 1.0 + w * w : 2.0 * w; };
    EXPECT_EQ(grid.sliceSamples[0], 4u);  // L = -1 lies in slice 0
    EXPECT_EQ(grid.sliceSamples[1], 0u);
    EXPECT_EQ(grid.sliceSamples[2], 0u);
    for (int b = 0; b < 4; ++b) {
        for (int c = 0; c < 4; ++c) {
            // Coefficient j * 2 + i: column j, row i.
            double expected = pair(b / 2, c / 2) * pair(b % 2, c % 2);
            // Each entry is the column pair times the row pair, since a pixel's basis value is its
            // column weight times its row weight.
            EXPECT_NEAR(grid.sliceMatrix[0][b * 4 + c], expected, 1e-5) << b << ", " << c;
            EXPECT_EQ(grid.sliceMatrix[1][b * 4 + c], 0.0f);
        }
        // Each vector entry is the target times the point's weights summed over all four pixels,
        // (1 + w)².
        EXPECT_NEAR(grid.sliceVector[0][b], -0.3 * (1 + w) * (1 + w), 1e-5);
    }
}

TEST(PreviewFit, PixelsFallIntoTheSliceOfTheirValue) {
    struct Case {
        float value;
        int slice;
    };
    // The cases follow floor(2v + 0.5) less the lowest slice, clamped to 0..2: -0.76 gives
    // floor(-1.02) = -2, slice 0, and -0.75 gives -1, slice 1; -5 and 0.3 clamp, and NaN lands in
    // slice 0.
    const Case cases[] = {{-1.0f, 0},  {-0.76f, 0}, {-0.75f, 1}, {-0.5f, 1},
                          {-0.26f, 1}, {-0.25f, 2}, {0.0f, 2},   {0.2f, 2},
                          {-5.0f, 0},  {0.3f, 2},   {NAN, 0}};
    for (const Case& c : cases) {
        SmallSystem system;
        system.accumulate(c.value, 0.0f);
        EXPECT_EQ(system.grid.sliceSamples[c.slice], 4u) << c.value;
    }
}

TEST(PreviewFit, RegularisationAveragesSmoothsThenAddsTheRidge) {
    // Three slices of a 2 x 2 grid, each matrix a multiple of the identity and
    // each vector constant, so every step acts on two numbers per slice.
    SmallSystem system;
    PreviewGrid& grid = system.grid;
    const float diag[] = {4, 0, 8}, vec[] = {2, 0, 4};
    const uint32_t samples[] = {2, 0, 4};
    for (int s = 0; s < 3; ++s) {
        for (int c = 0; c < 4; ++c) {
            grid.sliceMatrix[s][c * 4 + c] = diag[s];
            grid.sliceVector[s][c] = vec[s];
        }
        grid.sliceSamples[s] = samples[s];
    }
    regularizeGridSystem(grid, 3);

    // Worked: the averages are 2, 0 and 2; the upward pass gives 0.1 and then 1.905, the downward
    // pass 0.19025 and then 1.9095125, so slice 0's ridge is 1.9095125 / 33, about 0.0579.
    double d[3], v[3];
    for (int s = 0; s < 3; ++s) {
        // A slice with no samples is divided by 1.
        d[s] = diag[s] / (samples[s] ? samples[s] : 1);
        v[s] = vec[s] / (samples[s] ? samples[s] : 1);
    }
    for (int s = 0; s < 2; ++s) {
        d[s + 1] = 0.05 * d[s] + 0.95 * d[s + 1];
        v[s + 1] = 0.05 * v[s] + 0.95 * v[s + 1];
    }
    for (int s = 1; s >= 0; --s) {
        d[s] = 0.05 * d[s + 1] + 0.95 * d[s];
        v[s] = 0.05 * v[s + 1] + 0.95 * v[s];
    }
    for (int s = 0; s < 3; ++s) {
        // The ridge is the smoothed diagonal over 33; the vector gains the ridge times its own
        // value, which for a constant vector equals its mean.
        double lambda = d[s] / 33.0;
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(grid.sliceMatrix[s][c * 4 + c], d[s] + lambda, 1e-5) << s;
            EXPECT_NEAR(grid.sliceVector[s][c], v[s] + lambda * v[s], 1e-5) << s;
            for (int b = 0; b < 4; ++b)
                if (b != c) EXPECT_EQ(grid.sliceMatrix[s][b * 4 + c], 0.0f);
        }
    }
}

TEST(PreviewFit, EmptySliceGetsTheSmallestRidge) {
    // One slice of 4 points: solution at 0, matrix at 4, vector at 20, 24 floats in all.
    std::vector<float> memory(gridSliceFloats(1, 4), 0.0f);
    PreviewGrid grid = {};
    grid.gridColumns = grid.gridRows = 2;
    float* p = memory.data();
    grid.sliceSolution[0] = p;
    grid.sliceMatrix[0] = p + 4;
    grid.sliceVector[0] = p + 20;
    regularizeGridSystem(grid, 1);
    // An all-zero matrix still gets 1e-6 on its diagonal, so the solve succeeds and a zero vector
    // yields zero coefficients instead of a failed slice.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(grid.sliceMatrix[0][c * 4 + c], 1e-6f);
    solveGridSlices(grid, 1);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(grid.sliceSolution[0][c], 0.0f);
}

// Solves a dense system in double precision by Gaussian elimination.
std::vector<double> solveDense(std::vector<double> a, std::vector<double> b, int n) {
    for (int i = 0; i < n; ++i)
        for (int r = i + 1; r < n; ++r) {
            double f = a[r * n + i] / a[i * n + i];
            for (int c = i; c < n; ++c) a[r * n + c] -= f * a[i * n + c];
            b[r] -= f * b[i];
        }
    std::vector<double> x(n);
    for (int i = n - 1; i >= 0; --i) {
        double s = b[i];
        for (int c = i + 1; c < n; ++c) s -= a[i * n + c] * x[c];
        x[i] = s / a[i * n + i];
    }
    return x;
}

// A smooth target over a 160 x 120 thumbnail (its own image), every pixel in
// one slice: the fitted model is the ridge-regularised least-squares fit of the
// target by the 4 x 4 bumps, as a double-precision solution of the averaged
// normal equations gives it (the neighbouring empty slices only scale them).
class PreviewFitInFolder : public InTempFolder {};

TEST_F(PreviewFitInFolder, FitIsTheRegularisedLeastSquaresSolution) {
    const int32_t w = 160, h = 120, n = 4, points = 16;
    // Every analysis value is -2, so all 19200 pixels fall in one slice.
    TestPlane analysis(w, h, -2.0f), gain(w, h);
    auto target = [&](int32_t x, int32_t y) {
        return -1.0 - 0.5 * x / (w - 1) + 0.25 * y / (h - 1) + 0.2 * sin(x * 0.05) * cos(y * 0.07);
    };
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) gain.at(x, y) = float(target(x, y));
    // 18 slices of 16 points: 18 * 288 = 5184 floats.
    std::vector<float> memory(gridSliceFloats(18, points), 0.0f);
    PreviewGrid grid = {};
    grid.gridColumns = grid.gridRows = n;
    allocateGridSlices(grid, &grid.lowestSlice, &grid.sliceCount, memory.data(), 3300);
    buildPreviewTables(grid, grid.previewTables, h, w);
    fitPreviewGrid(grid, grid.previewTables, analysis.desc, gain.desc, grid.lowestSlice,
                   grid.sliceCount, h, w);
    // 2 * -2 = -4, and with the lowest slice at -17 that is slice 13.
    const int32_t slice = -4 - grid.lowestSlice;  // L = -2
    EXPECT_EQ(grid.sliceSamples[slice], uint32_t(w * h));
    // The fit writes both dump files into the current folder, hence the fixture.
    EXPECT_TRUE(fileExists("thumbInC.dat"));
    EXPECT_TRUE(fileExists("thumbOutC.dat"));

    // The reference, from the control points and the weight lookup.
    const PreviewTables& t = grid.previewTables;
    std::vector<double> a(points * points, 0.0), v(points, 0.0), basis(points);
    // Point j * n + i is column j, row i; its value at a pixel is its column weight times its row
    // weight, read through the same tables and lookup the engine uses.
    auto fillBasis = [&](int32_t x, int32_t y) {
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                basis[j * n + i] = double(previewWeight(t, t.columnOffsets[j] + x)) *
                                   previewWeight(t, t.rowOffsets[i] + y);
    };
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            fillBasis(x, y);
            for (int b = 0; b < points; ++b) {
                // Both sides are divided by the pixel count: the averaged normal equations.
                for (int c = 0; c < points; ++c) a[b * points + c] += basis[b] * basis[c] / (w * h);
                v[b] += basis[b] * target(x, y) / (w * h);
            }
        }
    double largest = -1, sum = 0;
    for (int b = 0; b < points; ++b) largest = fmax(largest, a[b * points + b]);
    for (double e : v) sum += e;
    // The ridge is the largest diagonal over 33; each vector entry gains the ridge times the
    // vector's mean, pulling the fit toward a constant.
    const double lambda = largest / 33.0;
    for (int b = 0; b < points; ++b) {
        a[b * points + b] += lambda;
        v[b] += lambda * sum / points;
    }
    const std::vector<double> reference = solveDense(a, v, points);

    // The renderer's model reads that slice alone at L = -2 and follows the
    // target as far as the regularised fit does (measured: 0.36 at the worst
    // pixel, a corner, and 0.079 on average).
    std::vector<float> values(w, -2.0f), out(w);
    double worst = 0, total = 0, dev = 0;
    for (int32_t y = 0; y < h; ++y) {
        // The model comes back minus the analysis value, so out + values recovers it for
        // comparison with the reference.
        sliceGridRow(values.data(), out.data(), grid, t, y, 0, w, grid.lowestSlice);
        for (int32_t x = 0; x < w; ++x) {
            fillBasis(x, y);
            double model = 0;
            for (int b = 0; b < points; ++b) model += basis[b] * reference[b];
            dev = fmax(dev, fabs(out[x] + values[x] - model));
            worst = fmax(worst, fabs(model - target(x, y)));
            total += fabs(model - target(x, y));
        }
    }
    // Single-precision sums over 19200 pixels: measured 0.0041 from the reference.
    EXPECT_LT(dev, 0.01);
    EXPECT_LT(worst, 0.4);
    EXPECT_LT(total / (w * h), 0.1);
}

// ---- Dump files ----------------------------------------------------------------

class PreviewDump : public InTempFolder {};

TEST_F(PreviewDump, ThumbnailOf80x60ByteForByte) {
    TestPlane plane(80, 60);
    for (uint32_t y = 0; y < 60; ++y)
        for (uint32_t x = 0; x < 80; ++x) plane.at(x, y) = float(y) * 0.5f - float(x) * 0.25f;
    dumpPlaneFile(plane.desc, "thumbInC.dat");
    std::vector<unsigned char> bytes = readFile("thumbInC.dat");
    // 17 header bytes plus 80 * 60 four-byte floats: 19217.
    ASSERT_EQ(bytes.size(), 19217u);
    // As both dump tests show, the header lists the height twice, the width twice and then the
    // stride.
    const char header[] = "0\n60 60 80 80 80\n";
    ASSERT_EQ(memcmp(bytes.data(), header, 17), 0);
    // The floats follow as raw bytes in the machine's own order, identical to the plane's memory
    // because its stride equals its width.
    EXPECT_EQ(memcmp(bytes.data() + 17, plane.memory.data(), 19200), 0);
}

TEST_F(PreviewDump, RowsAreWrittenWithTheirPaddingAsZeros) {
    // The padding holds what no stage wrote; the file has zeros there.
    TestPlane plane(3, 2, 7.0f);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x) plane.at(x, y) = 1.5f + float(y);
    dumpPlaneFile(plane.desc, "thumbOutC.dat");
    std::vector<unsigned char> bytes = readFile("thumbOutC.dat");
    const char header[] = "0\n2 2 3 3 16\n";
    // 13 header bytes and two full rows of 16 floats: the whole stride is written, 141 bytes.
    ASSERT_EQ(bytes.size(), strlen(header) + 2 * 16 * 4);
    EXPECT_EQ(memcmp(bytes.data(), header, strlen(header)), 0);
    std::vector<float> samples(32);
    memcpy(samples.data(), bytes.data() + strlen(header), 128);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            EXPECT_EQ(samples[y * 16 + x], x < 3 ? 1.5f + float(y) : 0.0f) << x << ", " << y;
}

TEST_F(PreviewDump, UnopenableFileIsSkippedAndTheFitGoesOn) {
    // A folder of the dump's name cannot be opened as a file, even by root.
    ASSERT_EQ(mkdir("thumbInC.dat", 0700), 0);
    TestPlane analysis(4, 4, -1.0f), gain(4, 4, -0.5f);
    std::vector<float> memory(gridSliceFloats(3, 4), 0.0f);
    PreviewGrid grid = {};
    grid.gridColumns = grid.gridRows = 2;
    allocateGridSlices(grid, &grid.lowestSlice, &grid.sliceCount, memory.data(), 2);
    // 99 marks each slice's first coefficient, so a fit that still solves shows by replacing it.
    for (int s = 0; s < 3; ++s) grid.sliceSolution[s][0] = 99.0f;
    buildPreviewTables(grid, grid.previewTables, 4, 4);
    fitPreviewGrid(grid, grid.previewTables, analysis.desc, gain.desc, grid.lowestSlice,
                   grid.sliceCount, 4, 4);
    // The fit went on past the dump it could not open.
    EXPECT_NE(grid.sliceSolution[0][0], 99.0f);
    // The other dump is still written in full.
    EXPECT_EQ(readFile("thumbOutC.dat").size(), strlen("0\n4 4 4 4 16\n") + 4 * 16 * 4);

    // A folder without write permission (not a limit for root).
    if (geteuid() != 0) {
        ASSERT_EQ(mkdir("locked", 0500), 0);
        ASSERT_EQ(chdir("locked"), 0);
        dumpPlaneFile(gain.desc, "thumbOutC.dat");
        // No file appears when the dump cannot create one.
        EXPECT_FALSE(fileExists("thumbOutC.dat"));
        ASSERT_EQ(chdir(".."), 0);
        // Write permission restored so TearDown can remove the tree.
        chmod("locked", 0700);
    }
}

// ---- Model at render time -----------------------------------------------------

// A grid whose slice s holds the constant coefficient c(s) = 0.1 (s + 1), and
// unit row and column weights except where a test sets them.
struct ModelFixture {
    std::vector<float> memory;
    PreviewGrid grid = {};
    // 60000 floats hold the largest layout used here, 8 x 8 at range 2, which needs 12672.
    ModelFixture(int32_t columns, int32_t rows, int32_t range) : memory(60000, 0.0f) {
        grid.gridColumns = columns;
        grid.gridRows = rows;
        allocateGridSlices(grid, &grid.lowestSlice, &grid.sliceCount, memory.data(), range);
        for (int32_t s = 0; s < grid.sliceCount; ++s)
            for (int32_t k = 0; k < columns * rows; ++k) grid.sliceSolution[s][k] = coefficient(s);
        PreviewTables& t = grid.previewTables;
        // With every weight 1, each control point weighs 1 at any pixel, so the model is the sum
        // of the coefficients.
        t.invSpacing = 1.0f;
        for (float& w : t.weights) w = 1.0f;
    }
    static float coefficient(int32_t s) { return 0.1f * float(s + 1); }
};

TEST(PreviewModel, SliceSharesOfTheAnalysisValue) {
    // Range 3300: lowest slice -17, 18 slices; unit weights, so the model
    // is (t c(lower) + (1 - t) c(upper)) times the number of grid points.
    struct Case {
        float value;
        int lower, upper;
        float lowerShare;
    };
    // Worked: -0.6 doubles to -1.2 and truncates to -1, so the slices are -2 + 17 = 15 and -1 + 17
    // = 16, with lower share -1 - (-1.2) = 0.2.
    const Case cases[] = {
        {-1.0f, 14, 15, 0.0f},  // a whole multiple of 0.5: the upper slice alone
        {-0.75f, 15, 16, 0.5f}, {-0.6f, 15, 16, 0.2f},
        {-8.5f, 0, 0, 0.0f},  // twice the value is the lowest slice: lower kept at 0
        {-8.4f, 0, 1, 0.8f},    {0.0f, 16, 17, 0.0f},
        {0.1f, 16, 17, -0.2f},  // above 0 the lower share turns negative
    };
    const int32_t grids[][2] = {{2, 2}, {3, 5}, {8, 2}};
    for (const auto& size : grids) {
        ModelFixture f(size[0], size[1], 3300);
        ASSERT_EQ(f.grid.lowestSlice, -17);
        const float points = float(size[0] * size[1]);
        for (const Case& c : cases) {
            const float t = c.lowerShare;
            const float model = (t * ModelFixture::coefficient(c.lower) +
                                 (1 - t) * ModelFixture::coefficient(c.upper)) *
                                points;
            float out = 0;
            sliceGridRow(&c.value, &out, f.grid, f.grid.previewTables, 0, 0, 1, f.grid.lowestSlice);
            // The row functions give the model minus the analysis value.
            EXPECT_NEAR(out, model - c.value, 1e-5)
                << size[0] << " x " << size[1] << ", " << c.value;
            // The 2 x 2 form is compared on the 2 x 2 grid alone.
            if (size[0] == 2 && size[1] == 2) {
                sliceGrid2x2(&c.value, &out, f.grid, f.grid.previewTables, 0, 0, 1,
                             f.grid.lowestSlice);
                EXPECT_NEAR(out, model - c.value, 1e-5) << c.value;
            }
        }
    }
}

// The model straight from its definition, for comparison.
float referenceModel(const PreviewGrid& grid, const PreviewTables& tables, int32_t y, int32_t x,
                     float v) {
    const int32_t n = grid.gridColumns, m = grid.gridRows;
    const float a = v + v;
    // Conversion to int truncates toward zero, so for negative a, i0 is the slice at or above a
    // and i0 - 1 the one below, with t = i0 - a in [0, 1); a = -1.2 gives i0 = -1 and t = 0.2.
    const int32_t i0 = int32_t(a);
    int32_t s0 = i0 - 1 - grid.lowestSlice, s1 = i0 - grid.lowestSlice;
    // Values beyond either end reuse the end slices; above 0, t turns negative.
    if (s0 < 0) s0 = 0;
    if (s1 > grid.sliceCount - 1) s1 = grid.sliceCount - 1;
    const float t = float(i0) - a;
    double sum = 0;
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < m; ++i) {
            const double wy = previewWeight(tables, tables.rowOffsets[i] + y);
            const double wx = previewWeight(tables, tables.columnOffsets[j] + x);
            // Coefficients are stored column by column, m rows each, so column j, row i sits at j
            // * m + i.
            sum += (t * grid.sliceSolution[s0][j * m + i] +
                    (1 - t) * grid.sliceSolution[s1][j * m + i]) *
                   wy * wx;
        }
    return float(sum - v);
}

TEST(PreviewModel, RowsAgreeWithTheDefinition) {
    const int32_t grids[][2] = {{2, 2}, {3, 5}, {8, 8}, {5, 2}};
    for (const auto& size : grids) {
        SCOPED_TRACE(testing::Message() << size[0] << " x " << size[1]);
        ModelFixture f(size[0], size[1], 2);
        unsigned seed = 99;
        for (int32_t s = 0; s < f.grid.sliceCount; ++s)
            for (int32_t k = 0; k < size[0] * size[1]; ++k) {
                seed = seed * 1664525u + 1013904223u;
                // Coefficients between -0.5 and 0.5, from a fixed linear congruential sequence.
                f.grid.sliceSolution[s][k] = float(seed >> 8) / float(1 << 24) - 0.5f;
            }
        // Tables for a 900 x 600 image; rows 0, 333 and 599 cover the top, the middle and the
        // bottom.
        buildPreviewTables(f.grid, f.grid.previewTables, 600, 900);
        setControlPointOffsets(f.grid, f.grid.previewTables, 600, 900);
        const int32_t count = 37, x0 = 401;
        std::vector<float> values(count), out(count), fast(count);
        // 37 values from -0.69 up to about -0.024, crossing several slice boundaries.
        for (int32_t p = 0; p < count; ++p) values[p] = -0.69f + 0.0185f * float(p);
        for (int32_t y : {0, 333, 599}) {
            sliceGridRow(values.data(), out.data(), f.grid, f.grid.previewTables, y, x0, count,
                         f.grid.lowestSlice);
            for (int32_t p = 0; p < count; ++p)
                EXPECT_NEAR(out[p],
                            referenceModel(f.grid, f.grid.previewTables, y, x0 + p, values[p]),
                            1e-5)
                    << y << ", " << p;
            if (size[0] == 2 && size[1] == 2) {
                sliceGrid2x2(values.data(), fast.data(), f.grid, f.grid.previewTables, y, x0, count,
                             f.grid.lowestSlice);
                for (int32_t p = 0; p < count; ++p) EXPECT_NEAR(fast[p], out[p], 1e-6);
            }
        }
        // The four-wide path computes what the scalar one does, lane by lane,
        // also past the table's ends and for values outside the slices.
        std::vector<float> edge = {-0.75f, -1.0f, -0.5f, 0.0f, 0.3f, -20.0f, NAN, -0.6931f, -0.25f};
        for (int32_t first : {-500, 0, 401, 1000}) {
            std::vector<float> vector(edge.size()), scalar(edge.size());
            auto run = [&](std::vector<float>& o, ModelPath path) {
                if (size[0] == 2 && size[1] == 2)
                    sliceGrid2x2(edge.data(), o.data(), f.grid, f.grid.previewTables, 5, first,
                                 int32_t(edge.size()), f.grid.lowestSlice, path);
                else
                    sliceGridRow(edge.data(), o.data(), f.grid, f.grid.previewTables, 5, first,
                                 int32_t(edge.size()), f.grid.lowestSlice, path);
            };
            run(vector, ModelPath::Vector);
            run(scalar, ModelPath::Scalar);
            for (size_t p = 0; p < edge.size(); ++p) {
                if (isnan(edge[p])) continue;  // NaN in, NaN out on both paths
                // Exact equality: both paths have to round the same way.
                EXPECT_EQ(vector[p], scalar[p]) << first << ", " << p;
            }
        }

        // In place, as the renderer calls it.
        std::vector<float> inPlace(values);
        sliceGridRow(values.data(), out.data(), f.grid, f.grid.previewTables, 7, x0, count,
                     f.grid.lowestSlice);
        sliceGridRow(inPlace.data(), inPlace.data(), f.grid, f.grid.previewTables, 7, x0, count,
                     f.grid.lowestSlice);
        // Output written over its own input must match output written to a separate buffer.
        EXPECT_EQ(inPlace, out);
    }
}

TEST(PreviewModel, EverySliceFailingLeavesMinusTheValue) {
    ModelFixture f(3, 3, 3300);
    for (int32_t s = 0; s < f.grid.sliceCount; ++s)
        for (int k = 0; k < 9; ++k) f.grid.sliceMatrix[s][k * 9 + k] = -1.0f;
    solveGridSlices(f.grid, f.grid.sliceCount);
    const float values[] = {-8.1f, -3.0f, -0.5f, -0.01f, 0.0f};
    float out[5];
    sliceGridRow(values, out, f.grid, f.grid.previewTables, 10, 20, 5, f.grid.lowestSlice);
    // Zero coefficients make the model 0, leaving minus the value.
    for (int p = 0; p < 5; ++p) EXPECT_EQ(out[p], -values[p]);
}

}  // namespace

// ---- Through the interface ----------------------------------------------------

namespace {

// An 8-bit picture with a wide range of light: a smooth illumination field
// from deep shadow to highlight, with a fine texture and tinted channels,
// stored as sRGB bytes in 32-bit pixels.
struct Picture {
    int32_t width, height;
    std::vector<unsigned char> pixels;
    Picture(int32_t w, int32_t h) : width(w), height(h), pixels(size_t(w) * h * 4) {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const double u = double(x) / w, v = double(y) / h;
                // field runs from 0 to 1; cubing it and the 0.003 floor put light between about
                // 0.0021, with the darkest texture of 0.7, and 1.0.
                const double field = 0.5 + 0.5 * sin(6.2832 * 1.5 * u) * cos(6.2832 * v);
                const double texture = 0.85 + 0.15 * sin(x * 0.31) * sin(y * 0.23);
                const double light = (0.003 + 0.997 * field * field * field) * texture;
                const double tint[3] = {0.6, 0.8, 1.0};
                unsigned char* p = &pixels[(size_t(y) * w + x) * 4];
                for (int c = 0; c < 3; ++c) {
                    const double l = light * tint[c];
                    // The standard sRGB encoding: linear below 0.0031308, a power of 1 / 2.4
                    // above.
                    const double e = l < 0.0031308 ? 12.92 * l : 1.055 * pow(l, 1 / 2.4) - 0.055;
                    // Adding 0.5 rounds to the nearest level.
                    p[c] = (unsigned char)(e * 255.0 + 0.5);
                }
                p[3] = 255;
            }
    }
    BlockDesc block(int32_t x, int32_t y, int32_t w, int32_t h) {
        BlockDesc b = {};
        b.width = w;
        b.height = h;
        // The stride is the whole picture's row, so a block is a window onto the shared pixels,
        // with no copy.
        b.stride0 = width * 4;
        b.x = x;
        b.y = y;
        b.plane0 = &pixels[(size_t(y) * width + x) * 4];
        return b;
    }
};

DrcParams defaultParams() {
    DrcParams p;
    VrkDRC_DefaultParameters(&p, VRK_PARAMS_DEFAULT);
    return p;
}

// Analyses the picture as one block, or in blocks cut at the given columns and rows.
void analyse(EngineContext* ctx, Picture& picture, const std::vector<int32_t>& cutsX,
             const std::vector<int32_t>& cutsY) {
    // The interior cuts are framed by 0 and the picture's size; blocks then go one row of blocks
    // at a time, left to right.
    std::vector<int32_t> xs = {0}, ys = {0};
    xs.insert(xs.end(), cutsX.begin(), cutsX.end());
    ys.insert(ys.end(), cutsY.begin(), cutsY.end());
    xs.push_back(picture.width);
    ys.push_back(picture.height);
    for (size_t j = 0; j + 1 < ys.size(); ++j)
        for (size_t i = 0; i + 1 < xs.size(); ++i)
            ASSERT_EQ(VrkDRC_AnalyzeBlock(
                          ctx, picture.block(xs[i], ys[j], xs[i + 1] - xs[i], ys[j + 1] - ys[j])),
                      VRK_OK);
}

// Renders the whole picture into 32-bit pixels through the identity curve.
std::vector<unsigned char> render(EngineContext* ctx, Picture& picture, int32_t blend) {
    std::vector<float> curve(256);
    // Entry i maps to i / 255, the identity for 8-bit levels.
    for (int i = 0; i < 256; ++i) curve[i] = float(i) / 255.0f;
    ToneCurve tone = {256, curve.data()};
    EXPECT_EQ(VrkDRC_PreRender(ctx, rgbx8(picture.width, picture.height), &tone, blend), VRK_OK);
    // Zero-filled, so bytes the render never writes stay 0.
    std::vector<unsigned char> out(picture.pixels.size(), 0);
    BlockDesc source = picture.block(0, 0, picture.width, picture.height);
    // The target shares the source's position, size and stride and differs only in its buffer.
    BlockDesc target = source;
    target.plane0 = out.data();
    EXPECT_EQ(VrkDRC_RenderBlock(ctx, source, target), VRK_OK);
    return out;
}

// Renders rows top .. top + rows - 1 of the picture into linear floats at full
// strength and expects every sample finite and within 0..1.
void expectFiniteFloatRender(EngineContext* ctx, Picture& picture, int32_t top, int32_t rows) {
    ImageDesc floats = {picture.width, picture.height, VRK_MODEL_RGB,      1, VRK_EXTRA_NONE, 0,
                        VRK_RESERVED6, VRK_SAMPLE_F32, VRK_TRANSFER_LINEAR};
    ASSERT_EQ(VrkDRC_PreRender(ctx, floats, nullptr, 101), VRK_OK);
    // Filled with -1, so a sample the render leaves unwritten fails the range check.
    std::vector<float> linear(size_t(picture.width) * rows * 3, -1.0f);
    BlockDesc source = picture.block(0, top, picture.width, rows);
    BlockDesc target = source;
    // Three floats of four bytes per pixel.
    target.stride0 = picture.width * 12;
    target.plane0 = linear.data();
    ASSERT_EQ(VrkDRC_RenderBlock(ctx, source, target), VRK_OK);
    for (float v : linear) ASSERT_TRUE(isfinite(v) && v >= 0.0f && v <= 1.0f) << v;
}

std::vector<float> planeSamples(const PlaneDesc& plane) {
    std::vector<float> v;
    // Takes width samples from each row, leaving the padding out.
    for (uint32_t y = 0; y < plane.height; ++y)
        v.insert(v.end(), plane.data + size_t(y) * plane.stride,
                 plane.data + size_t(y) * plane.stride + plane.width);
    return v;
}

// A preview context that has described and analysed the picture, and processed
// it when asked.
EngineContext* analysedPreview(Picture& picture, int32_t columns, int32_t rows, bool process) {
    EngineContext* ctx = openPreviewContext();
    if (!ctx) return nullptr;
    EXPECT_EQ(
        VrkDRC_PreAnalyze(ctx, analysisDesc(picture.width, picture.height, 3300, columns, rows)),
        VRK_OK);
    analyse(ctx, picture, {}, {});
    // Process runs with default parameters only when asked; the caller closes the returned
    // context.
    if (process) EXPECT_EQ(VrkDRC_Process(ctx, defaultParams()), VRK_OK);
    return ctx;
}

}  // namespace

class PreviewInterface : public InTempFolder {};

TEST_F(PreviewInterface, BlocksAnalyseLikeOneBlock) {
    struct Case {
        int32_t width, height;
        std::vector<int32_t> cutsX, cutsY;
    };
    // The cuts include one-pixel blocks such as 1 to 2, 7 to 8 and 25 to 26.
    const Case cases[] = {
        {160, 120, {1, 2, 80, 159}, {3, 4, 60}},
        {333, 217, {7, 8, 9, 100, 332}, {1, 2, 108, 216}},
        {100, 50, {50}, {25, 26}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        Picture picture(c.width, c.height);
        EngineContext* ctx = openPreviewContext();
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(VrkDRC_PreAnalyze(ctx, analysisDesc(c.width, c.height, 3300, 4, 4)), VRK_OK);
        analyse(ctx, picture, {}, {});
        // The single-block result, taken before the plane is overwritten with 123 so that samples
        // the split pass fails to rewrite show up.
        const std::vector<float> whole = planeSamples(ctx->analysisPlane);
        for (uint32_t y = 0; y < ctx->analysisPlane.height; ++y)
            for (uint32_t x = 0; x < ctx->analysisPlane.width; ++x)
                ctx->analysisPlane.data[y * ctx->analysisPlane.stride + x] = 123.0f;
        analyse(ctx, picture, c.cutsX, c.cutsY);
        EXPECT_EQ(planeSamples(ctx->analysisPlane), whole);
        VrkClose(ctx);
    }
}

TEST_F(PreviewInterface, ProcessDumpsTheThumbnailPlanes) {
    Picture picture(160, 120);
    EngineContext* ctx = analysedPreview(picture, 4, 4, true);
    ASSERT_NE(ctx, nullptr);
    // 160 x 120 has an 80 x 60 thumbnail whose stride equals its width, so each file holds a
    // plane's memory exactly.
    const char header[] = "0\n60 60 80 80 80\n";
    const std::vector<unsigned char> in = readFile("thumbInC.dat");
    ASSERT_EQ(in.size(), 19217u);
    EXPECT_EQ(memcmp(in.data(), header, 17), 0);
    // thumbInC holds the analysis plane, thumbOutC the gain plane.
    EXPECT_EQ(memcmp(in.data() + 17, ctx->analysisPlane.data, 19200), 0);
    const std::vector<unsigned char> out = readFile("thumbOutC.dat");
    ASSERT_EQ(out.size(), 19217u);
    EXPECT_EQ(memcmp(out.data(), header, 17), 0);
    EXPECT_EQ(memcmp(out.data() + 17, ctx->gainPlane.data, 19200), 0);
    // Every Process rewrites them.
    ASSERT_EQ(remove("thumbInC.dat"), 0);
    ASSERT_EQ(VrkDRC_Process(ctx, defaultParams()), VRK_OK);
    EXPECT_EQ(readFile("thumbInC.dat").size(), 19217u);
    VrkClose(ctx);
}

TEST_F(PreviewInterface, GainsAreTheModelsExponential) {
    Picture picture(240, 180);
    EngineContext* ctx = analysedPreview(picture, 3, 2, true);
    ASSERT_NE(ctx, nullptr);
    // Row 90 of the picture, 200 pixels from column 17, as a one-row block; block row 0 is that
    // row.
    BlockDesc source = picture.block(17, 90, 200, 1);
    std::vector<float> gains(200), values(200), model(200);
    previewGainsRow(*ctx, source, 0, gains.data());
    for (int32_t i = 0; i < 200; ++i) values[i] = analysisValue(source, ctx->inputFormat, 0, i);
    const PreviewGrid& grid = ctx->previewGrid;
    sliceGridRow(values.data(), model.data(), grid, grid.previewTables, 90, 17, 200,
                 grid.lowestSlice);
    for (int32_t i = 0; i < 200; ++i) {
        ASSERT_TRUE(isfinite(gains[i]));
        // Each gain equals the model's exponential, computed in double and rounded to float,
        // exactly.
        EXPECT_EQ(gains[i], float(exp(double(model[i])))) << i;
    }

    // Every slice failing leaves zero solutions: the gain is exp(-v).
    for (int32_t s = 0; s < grid.sliceCount; ++s)
        for (int32_t k = 0; k < 6; ++k) grid.sliceMatrix[s][k * 6 + k] = -1.0f;
    solveGridSlices(ctx->previewGrid, grid.sliceCount);
    previewGainsRow(*ctx, source, 0, gains.data());
    for (int32_t i = 0; i < 200; ++i) EXPECT_EQ(gains[i], float(exp(-double(values[i])))) << i;
    VrkClose(ctx);
}

TEST_F(PreviewInterface, RenderBeforeProcessIsRefused) {
    Picture picture(300, 200);
    EngineContext* ctx = analysedPreview(picture, 8, 5, false);
    ASSERT_NE(ctx, nullptr);
    // The solutions hold whatever the memory held: nothing is rendered from them.
    ImageDesc floats = {picture.width, picture.height, VRK_MODEL_RGB,      1, VRK_EXTRA_NONE, 0,
                        VRK_RESERVED6, VRK_SAMPLE_F32, VRK_TRANSFER_LINEAR};
    ASSERT_EQ(VrkDRC_PreRender(ctx, floats, nullptr, 101), VRK_OK);
    std::vector<float> linear(size_t(picture.width) * picture.height * 3, -1.0f);
    BlockDesc source = picture.block(0, 0, picture.width, picture.height);
    BlockDesc target = source;
    target.stride0 = picture.width * 12;
    target.plane0 = linear.data();
    // Refused with the not-ready code before any sample of the target is written.
    EXPECT_EQ(VrkDRC_RenderBlock(ctx, source, target), VRK_ERR_NOT_READY);
    for (float v : linear) ASSERT_EQ(v, -1.0f);
    // After a Process the same call renders finite values.
    ASSERT_EQ(VrkDRC_Process(ctx, defaultParams()), VRK_OK);
    expectFiniteFloatRender(ctx, picture, 0, picture.height);
    VrkClose(ctx);
}

// Work memory that starts out as NaN everywhere, so a stage that reads a sample
// it never wrote shows in the result.
void* allocatePoisoned(uint32_t size) {
    void* block = malloc(size);
    // When malloc returns null, the memset is skipped and the null goes back to the engine.
    if (block) memset(block, 0xFF, size);
    return block;
}

// The preview renders a full-size picture through the model fitted on its
// thumbnail (108 x 72 of 3000 x 2000, 100 x 67 of 600 x 400); the result stays
// close to the full-resolution render.
// Measured in 8-bit levels over all colour samples, blend 80, identity curve:
//   3000 x 2000: mean 9.49, largest 48 (the thumbnail's own targets already
//     differ from the full-resolution ones by 0.22 in L on average);
//   600 x 400: mean 4.15, largest 48.
// A fit whose slices all failed (gain exp(-L)) gives a mean of 83 (94 at
// 600 x 400) and a largest difference of 229; one that reads every pixel from
// the slice below its own, a mean of 21 (12 at 600 x 400).
TEST_F(PreviewInterface, PreviewRenderIsCloseToTheFullRender) {
#ifdef TARNWICK_SANITIZED
    // Sanitized builds use a fifth of the size in each direction and a bound above that size's own
    // measured mean.
    const int32_t width = 600, height = 400;
    const double meanBound = 6.0;
#else
    const int32_t width = 3000, height = 2000;
    const double meanBound = 12.0;
#endif
    Picture picture(width, height);
    const DrcParams params = defaultParams();

    EngineContext* full = nullptr;
    // Full-resolution context sized for the picture, its memory poisoned like the preview's.
    InitParams fullInit = {1, 0, 0, width, height, 0, allocatePoisoned, releaseBlock};
    ASSERT_EQ(VrkInitialise(&full, fullInit), VRK_OK);
    ASSERT_EQ(VrkDRC_PreAnalyze(full, analysisDesc(width, height, 3300, 4, 4)), VRK_OK);
    analyse(full, picture, {}, {});
    ASSERT_EQ(VrkDRC_Process(full, params), VRK_OK);
    const std::vector<unsigned char> reference = render(full, picture, 80);
    VrkClose(full);

    EngineContext* preview = nullptr;
    InitParams previewInit = {1, 0, 1, 0, 0, 0, allocatePoisoned, releaseBlock};
    ASSERT_EQ(VrkInitialise(&preview, previewInit), VRK_OK);
    ASSERT_EQ(VrkDRC_PreAnalyze(preview, analysisDesc(width, height, 3300, 4, 4)), VRK_OK);
    // Analysed in four blocks cut at a third of the width and half the height, so the preview's
    // block path is part of the comparison.
    analyse(preview, picture, {width / 3}, {height / 2});
    ASSERT_EQ(VrkDRC_Process(preview, params), VRK_OK);
    // The gain plane holds the fit's targets, which must be finite though the memory started as
    // NaN.
    const PlaneDesc& targets = preview->gainPlane;
    for (uint32_t y = 0; y < targets.height; ++y)
        for (uint32_t x = 0; x < targets.width; ++x)
            ASSERT_TRUE(isfinite(targets.data[y * targets.stride + x])) << x << ", " << y;
    const std::vector<unsigned char> result = render(preview, picture, 80);

    // Float output of a band of rows across the whole width stays finite.
    expectFiniteFloatRender(preview, picture, height / 2 - 8, 16);
    VrkClose(preview);

    double total = 0;
    int largest = 0;
    size_t samples = 0;
    for (size_t k = 0; k < result.size(); ++k) {
        // Every fourth byte is the extra channel.
        if (k % 4 == 3) {
            EXPECT_EQ(result[k], 0) << "the fourth byte is not written";
            continue;
        }
        const int d = abs(int(result[k]) - int(reference[k]));
        total += d;
        largest = d > largest ? d : largest;
        ++samples;
    }
    EXPECT_LT(total / samples, meanBound);
    // The bound of 64 sits above the 48 measured at both sizes.
    EXPECT_LT(largest, 64);
}

// A new grid size alone (same layout, range and size) takes effect at the next
// Process just as in a context that was given that grid from the start.
TEST_F(PreviewInterface, NewGridAloneTakesEffectAtTheNextProcess) {
    Picture picture(200, 150);
    EngineContext* changed = analysedPreview(picture, 2, 2, true);
    EngineContext* fresh = analysedPreview(picture, 5, 3, true);
    ASSERT_NE(changed, nullptr);
    ASSERT_NE(fresh, nullptr);
    // Only the grid changes, to 5 x 3; the analysis made under the 2 x 2 description stays.
    ASSERT_EQ(VrkDRC_PreAnalyze(changed, analysisDesc(200, 150, 3300, 5, 3)), VRK_OK);
    ASSERT_EQ(VrkDRC_Process(changed, defaultParams()), VRK_OK);
    const PreviewGrid& a = changed->previewGrid;
    const PreviewGrid& b = fresh->previewGrid;
    ASSERT_EQ(a.sliceCount, b.sliceCount);
    // The weights depend on the column count through the Gaussian's width, so equal tables show
    // they were rebuilt for the new grid.
    for (int q = 0; q <= 64; ++q) EXPECT_EQ(a.previewTables.weights[q], b.previewTables.weights[q]);
    for (int32_t s = 0; s < a.sliceCount; ++s)
        for (int32_t k = 0; k < 15; ++k) EXPECT_EQ(a.sliceSolution[s][k], b.sliceSolution[s][k]);
    EXPECT_EQ(render(changed, picture, 100), render(fresh, picture, 100));
    VrkClose(changed);
    VrkClose(fresh);
}

// The smallest and the thinnest accepted images go the whole road and render
// finite values (the sanitized run checks every access on the way).
TEST_F(PreviewInterface, SmallAndThinImagesRenderFinite) {
    // 2 x 2 and 3 x 2 are the smallest, 2 x 100, 100 x 2 and 160 x 3 the thinnest, all with a 3 x
    // 2 grid.
    const int32_t sizes[][2] = {{2, 2}, {3, 2}, {2, 100}, {100, 2}, {160, 3}, {145, 73}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size[0] << " x " << size[1]);
        Picture picture(size[0], size[1]);
        EngineContext* ctx = analysedPreview(picture, 3, 2, true);
        ASSERT_NE(ctx, nullptr);
        expectFiniteFloatRender(ctx, picture, 0, size[1]);
        VrkClose(ctx);
    }
}
