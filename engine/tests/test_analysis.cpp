// Input analysis: the value of each pixel for every format, the addressing of
// blocks and planes, and where the values land in the analysis plane.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "analysis.h"
#include "caller_fixtures.h"
#include "context.h"
#include "formats.h"

namespace {

// The state is zeroed, then filled by setInputFormat from the fixture descriptor. Width and height
// are set afterwards, and the image-bounds cases below depend on them.
FormatState inputState(int32_t code, int32_t width, int32_t height, int32_t range,
                       int32_t transfer = VRK_TRANSFER_LINEAR) {
    FormatState s;
    memset(&s, 0, sizeof s);
    setInputFormat(s, fixtures::analysisFor(code, width, height, range, transfer), code);
    s.width = width;
    s.height = height;
    return s;
}

// A plane of its own, filled with a mark that no analysis value takes.
struct TestPlane {
    std::vector<float> samples;
    PlaneDesc plane;
    // Rows are padded to padRow(w), and every sample starts at -999, so any sample the reader
    // skips is still -999.
    TestPlane(uint32_t w, uint32_t h) : samples(size_t(padRow(w)) * h, -999.0f) {
        plane = PlaneDesc{w, h, 1, padRow(w), samples.data()};
    }
    float at(uint32_t x, uint32_t y) const { return samples[size_t(y) * plane.stride + x]; }
};

// All fields start zeroed, so the position is (0, 0) and the chroma planes and their strides are
// null and 0 unless set later.
BlockDesc interleavedBlock(void* pixels, int32_t width, int32_t height, int32_t stride) {
    BlockDesc b;
    memset(&b, 0, sizeof b);
    b.width = width;
    b.height = height;
    b.stride0 = stride;
    b.plane0 = pixels;
    return b;
}

std::vector<uint8_t> bytesOf(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

template <typename T>
std::vector<uint8_t> pixel(std::initializer_list<T> samples) {
    std::vector<T> v(samples);
    return bytesOf(v.data(), v.size() * sizeof(T));
}

const int32_t kLinear = VRK_TRANSFER_LINEAR;

}  // namespace

// Each case gives a pixel and the byte value (8-bit layouts, after any YCbCr
// conversion) or sample whose table entry it must read.
TEST(AnalysisValue, InterleavedPixelsOfEveryLayout) {
    struct Case {
        const char* what;
        int32_t code;
        std::vector<uint8_t> pixel;
        int32_t byteLevel;  // table entry of an 8-bit layout, or -1
        float sample;       // otherwise the 16-bit or float sample read
    };
    const Case cases[] = {
        {"RGB8 black", VRK_FMT_RGB8, {0, 0, 0}, 0, 0},
        {"RGB8 largest in the middle", VRK_FMT_RGB8, {10, 200, 30}, 200, 0},
        {"RGB8 largest last", VRK_FMT_RGB8, {10, 20, 201}, 201, 0},
        {"RGBX8 ignores byte 3", VRK_FMT_RGBX8, {10, 20, 30, 255}, 30, 0},
        {"RGBX8 largest first", VRK_FMT_RGBX8, {90, 20, 30, 0}, 90, 0},
        {"XRGB8 ignores byte 0", VRK_FMT_XRGB8, {255, 1, 2, 3}, 3, 0},
        {"XRGB8 largest in byte 1", VRK_FMT_XRGB8, {0, 77, 2, 3}, 77, 0},
        {"XYCC8 white", VRK_FMT_XYCC8, {0, 255, 128, 128}, 255, 0},
        {"XYCC8 clamped both ways", VRK_FMT_XYCC8, {9, 128, 255, 0}, 255, 0},
        {"XYCC8 red largest", VRK_FMT_XYCC8, {0, 100, 128, 200}, 200, 0},
        {"XYCC8 green largest, shift rounds down", VRK_FMT_XYCC8, {0, 100, 60, 128}, 124, 0},
        {"XYCC8 blue largest", VRK_FMT_XYCC8, {0, 50, 200, 100}, 177, 0},
        {"RGB16 black", VRK_FMT_RGB16, pixel<uint16_t>({0, 0, 0}), -1, 0},
        {"RGB16 half", VRK_FMT_RGB16, pixel<uint16_t>({1000, 32768, 5}), -1, 32768},
        {"RGB16 largest last", VRK_FMT_RGB16, pixel<uint16_t>({1000, 2, 65535}), -1, 65535},
        {"RGBF white", VRK_FMT_RGBF, pixel<float>({1, 1, 1}), -1, 1.0f},
        {"RGBF black", VRK_FMT_RGBF, pixel<float>({0, 0, 0}), -1, 0.0f},
        {"RGBF largest first", VRK_FMT_RGBF, pixel<float>({0.7f, 0.5f, 0.1f}), -1, 0.7f},
        {"RGBXF ignores float 3", VRK_FMT_RGBXF, pixel<float>({0.25f, 0.5f, 0.125f, 1.9f}), -1,
         0.5f},
        {"XRGBF ignores float 0", VRK_FMT_XRGBF, pixel<float>({1.9f, 0.25f, 0.5f, 0.125f}), -1,
         0.5f},
        {"XRGBF largest last", VRK_FMT_XRGBF, pixel<float>({0.0f, 0.25f, 0.5f, 1.25f}), -1,
         1.25f},
    };
    // The range is large, and the expected value comes from the same table. The test therefore
    // checks only which entry is read, not what the table holds.
    for (const Case& c : cases) {
        FormatState s = inputState(c.code, 1, 1, 1000000000);
        std::vector<uint8_t> px = c.pixel;
        BlockDesc b = interleavedBlock(px.data(), 1, 1, int32_t(px.size()));
        float expected;
        // Byte layouts index the table directly. RGB16 goes through readAnalysis16 with the
        // integer sample, and the float layouts through readAnalysisFloat.
        if (c.byteLevel >= 0) expected = s.analysisTable.entries[c.byteLevel];
        else if (c.code == VRK_FMT_RGB16) expected = readAnalysis16(s.analysisTable, uint32_t(c.sample));
        else expected = readAnalysisFloat(s.analysisTable, c.sample);
        EXPECT_EQ(analysisValue(b, s, 0, 0), expected) << c.what;
    }
}

TEST(AnalysisValue, WorkedValues) {
    struct Case {
        const char* what;
        int32_t code, transfer;
        std::vector<uint8_t> pixel;
        float expected, tolerance;
    };
    // With range 3300 this floor is about -8.10.
    const float lnFloor = logf(1.0f / 3300.0f);
    const Case cases[] = {
        {"8-bit black reads ln(f)", VRK_FMT_RGBX8, kLinear, {0, 0, 0, 0}, lnFloor, 0},
        {"linear 8-bit white reads 0", VRK_FMT_RGB8, kLinear, {255, 255, 255}, 0.0f, 0},
        {"sRGB 8-bit white reads about 2.4e-7", VRK_FMT_RGB8, VRK_TRANSFER_SRGB, {255, 255, 255},
         2.4e-7f, 1.2e-7f},
        {"float white reads 0.0002", VRK_FMT_RGBF, kLinear, pixel<float>({1, 1, 1}), 0.0002f, 0},
        {"float black reads ln(f) + 0.0002", VRK_FMT_RGBF, kLinear, pixel<float>({0, 0, 0}),
         lnFloor + 0.0002f, 0},
        {"16-bit black reads ln(f)", VRK_FMT_RGB16, kLinear, pixel<uint16_t>({0, 0, 0}), lnFloor,
         0},
        {"16-bit half reads ln(0.5)", VRK_FMT_RGB16, kLinear, pixel<uint16_t>({0, 32768, 0}),
         logf(0.5f), 0},
        {"XYCC8 Y 255 neutral reads 0", VRK_FMT_XYCC8, kLinear, {0, 255, 128, 128}, 0.0f, 0},
    };
    for (const Case& c : cases) {
        FormatState s = inputState(c.code, 1, 1, 3300, c.transfer);
        std::vector<uint8_t> px = c.pixel;
        BlockDesc b = interleavedBlock(px.data(), 1, 1, int32_t(px.size()));
        // A zero tolerance demands an exact match. Only the sRGB white case allows a spread.
        if (c.tolerance == 0) {
            EXPECT_EQ(analysisValue(b, s, 0, 0), c.expected) << c.what;
        } else {
            EXPECT_NEAR(analysisValue(b, s, 0, 0), c.expected, c.tolerance) << c.what;
        }
    }
}

TEST(AnalysisValue, StudioRangePixelsOfEveryPlanarLayout) {
    struct Case {
        uint8_t y, cb, cr;
        int32_t level;  // largest of R, G, B
    };
    const Case cases[] = {
        {16, 128, 128, 0},    // black
        {235, 128, 128, 255}, // white
        {100, 128, 180, 181}, // red largest
        {100, 60, 100, 147},  // green largest, blue clamped from below
        {60, 180, 128, 156},  // blue largest
        {60, 240, 128, 255},  // blue clamped from above
        {0, 128, 128, 0},     // below black, clamped
    };
    // A 1 x 1 block reads chroma sample 0 in every planar layout, so one set of cases serves all
    // three.
    for (int32_t code : {VRK_FMT_YCC444P, VRK_FMT_YCC422P, VRK_FMT_YCC420P}) {
        FormatState s = inputState(code, 1, 1, 1000000000);
        for (const Case& c : cases) {
            uint8_t y = c.y, cb = c.cb, cr = c.cr;
            // Luma goes through plane0 with stride 1. The chroma planes are attached just below.
            BlockDesc b = interleavedBlock(&y, 1, 1, 1);
            b.plane1 = &cb;
            b.plane2 = &cr;
            b.stride1 = b.stride2 = 1;
            EXPECT_EQ(analysisValue(b, s, 0, 0), s.analysisTable.entries[c.level])
                << "code " << code << " Y " << int(c.y) << " Cb " << int(c.cb) << " Cr "
                << int(c.cr);
        }
    }
}

// Y is neutral (100) everywhere; one chroma sample carries red (Cr 180), so a
// pixel reads level 181 where it takes that sample and 98 elsewhere.
TEST(AnalysisBlock, PlanarChromaIsSharedAsTheLayoutSays) {
    const uint8_t luma[2][4] = {{100, 100, 100, 100}, {100, 100, 100, 100}};
    const uint8_t neutral[2][4] = {{128, 128, 128, 128}, {128, 128, 128, 128}};
    struct Case {
        int32_t code;
        uint8_t cr[2][4];
        int32_t levels[2][4];
    };
    const Case cases[] = {
        // Full chroma: each pixel its own sample.
        {VRK_FMT_YCC444P, {{180, 128, 128, 128}, {128, 128, 128, 180}},
         {{181, 98, 98, 98}, {98, 98, 98, 181}}},
        // Half width: columns 0 and 1 share a sample, 2 and 3 the next; rows keep theirs.
        {VRK_FMT_YCC422P, {{180, 128, 0, 0}, {128, 180, 0, 0}},
         {{181, 181, 98, 98}, {98, 98, 181, 181}}},
        // Half width and height: rows 0 and 1 read chroma row 0; row 1 of the
        // chroma plane must not be read.
        {VRK_FMT_YCC420P, {{128, 180, 0, 0}, {0, 0, 0, 0}},
         {{98, 98, 181, 181}, {98, 98, 181, 181}}},
    };
    // The chroma strides are 4 so that each case can write its chroma as a 2 x 4 array. Columns
    // that 4:2:2 and 4:2:0 never read hold 0 rather than the neutral 128.
    for (const Case& c : cases) {
        FormatState s = inputState(c.code, 4, 2, 1000000000);
        BlockDesc b = interleavedBlock(const_cast<uint8_t*>(&luma[0][0]), 4, 2, 4);
        b.plane1 = const_cast<uint8_t*>(&neutral[0][0]);
        b.plane2 = const_cast<uint8_t*>(&c.cr[0][0]);
        b.stride1 = b.stride2 = 4;
        TestPlane out(4, 2);
        // Block position is (0, 0), so each level lands at the same (x, y) in the plane.
        readAnalysisBlock(b, out.plane, s);
        for (int r = 0; r < 2; ++r)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(out.at(x, r), s.analysisTable.entries[c.levels[r][x]])
                    << "code " << c.code << " pixel " << x << "," << r;
    }
}

TEST(AnalysisBlock, BlockPixelsLandAtTheirImagePosition) {
    FormatState s = inputState(VRK_FMT_RGB8, 16, 24, 3300);
    const float* e = s.analysisTable.entries;
    // One pixel writes exactly one value.
    {
        // Red 1, green 2, blue 3: the largest is 3, so entry 3 is expected at (5, 7).
        uint8_t px[3] = {1, 2, 3};
        BlockDesc b = interleavedBlock(px, 1, 1, 3);
        b.x = 5;
        b.y = 7;
        TestPlane out(16, 24);
        readAnalysisBlock(b, out.plane, s);
        for (uint32_t y = 0; y < 24; ++y)
            for (uint32_t x = 0; x < 16; ++x)
                EXPECT_EQ(out.at(x, y), x == 5 && y == 7 ? e[3] : -999.0f) << x << "," << y;
    }
    // A 3 x 2 block at (10, 20) writes rows 20 and 21 from column 10 on.
    {
        // Each row is three RGB8 pixels plus 2 padding bytes. Only the first byte of each pixel is
        // nonzero, so pixel (12, 21) reads entry 10 + 3 + 2 = 15.
        uint8_t px[2][3 * 3 + 2] = {{10, 0, 0, 11, 0, 0, 12, 0, 0}, {13, 0, 0, 14, 0, 0, 15, 0, 0}};
        BlockDesc b = interleavedBlock(px, 3, 2, sizeof px[0]);
        b.x = 10;
        b.y = 20;
        TestPlane out(16, 24);
        readAnalysisBlock(b, out.plane, s);
        for (uint32_t y = 0; y < 24; ++y) {
            for (uint32_t x = 0; x < 16; ++x) {
                bool inside = x >= 10 && x < 13 && y >= 20 && y < 22;
                float expected = inside ? e[10 + 3 * (y - 20) + (x - 10)] : -999.0f;
                EXPECT_EQ(out.at(x, y), expected) << x << "," << y;
            }
        }
    }
}

TEST(AnalysisBlock, NegativeStrideReadsABottomUpBuffer) {
    FormatState s = inputState(VRK_FMT_RGBX8, 2, 3, 3300);
    uint8_t rows[3][8] = {{1, 0, 0, 0, 2, 0, 0, 0}, {3, 0, 0, 0, 4, 0, 0, 0},
                          {5, 0, 0, 0, 6, 0, 0, 0}};
    // Image row 0 is the buffer's last row.
    BlockDesc b = interleavedBlock(rows[2], 2, 3, -8);
    TestPlane out(2, 3);
    readAnalysisBlock(b, out.plane, s);
    const float* e = s.analysisTable.entries;
    EXPECT_EQ(out.at(0, 0), e[5]);
    EXPECT_EQ(out.at(1, 0), e[6]);
    EXPECT_EQ(out.at(0, 2), e[1]);
    EXPECT_EQ(out.at(1, 2), e[2]);
}

TEST(AnalysisBlock, PixelReaderWritesAtTheThumbnailPosition) {
    FormatState s = inputState(VRK_FMT_RGB8, 8, 8, 3300);
    uint8_t px[2][6] = {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 40, 41, 42}};
    BlockDesc b = interleavedBlock(px, 2, 2, 6);
    b.x = 3;  // a block's position takes no part in the thumbnail position
    TestPlane out(8, 8);
    // Reads block pixel (1, 1), whose largest byte is 42, and writes it at row 6, column 2.
    readAnalysisPixel(b, out.plane, s, 1, 1, 6, 2);
    EXPECT_EQ(out.at(2, 6), s.analysisTable.entries[42]);
    // (4, 1) is where the pixel would land if the block's x of 3 were added to its column.
    EXPECT_EQ(out.at(4, 1), -999.0f);
}

TEST(AnalysisBlock, NothingDescribedWritesNothing) {
    FormatState s;
    memset(&s, 0, sizeof s);
    uint8_t px[3] = {1, 2, 3};
    BlockDesc b = interleavedBlock(px, 1, 1, 3);
    TestPlane out(4, 4);
    readAnalysisBlock(b, out.plane, s);
    readAnalysisPixel(b, out.plane, s, 0, 0, 0, 0);
    EXPECT_EQ(out.at(0, 0), -999.0f);
    // With a zeroed state, both readers leave the plane untouched and the value reader gives 0.
    EXPECT_EQ(analysisValue(b, s, 0, 0), 0.0f);
}

namespace {

// A whole image in one layout, filled with random samples, with blocks cut
// from it as a caller would cut them.
struct TestImage {
    int32_t code, width, height;
    int32_t bpp = 0, stride0 = 0, chromaWidth = 0, chromaHeight = 0;
    std::vector<uint8_t> plane0, cb, cr;

    TestImage(int32_t c, int32_t w, int32_t h, std::mt19937& rng) : code(c), width(w), height(h) {
        bpp = bytesPerPixel(code);
        bool planar = bpp == 0;
        // Planar layouts have bpp 0, so plane0 then holds only 1-byte luma, in rows of w + 3.
        stride0 = planar ? w + 3 : w * bpp + 5;  // padded rows, not a multiple of 4
        plane0.resize(size_t(stride0) * h);
        std::uniform_int_distribution<int> byte(0, 255);
        std::uniform_real_distribution<float> real(0.0f, 1.6f);
        // Random bytes fill every sample, padding included. The float layouts are then overwritten
        // within the row width.
        for (uint8_t& v : plane0) v = uint8_t(byte(rng));  // 16-bit samples too
        bool floats = code == VRK_FMT_RGBF || code == VRK_FMT_RGBXF || code == VRK_FMT_XRGBF;
        for (int32_t y = 0; floats && y < h; ++y)
            for (int32_t i = 0; i < w * bpp / 4; ++i) {
                // Floats lie in [0, 1.6), and every seventh float in a row is 0.
                float v = i % 7 == 0 ? 0.0f : real(rng);  // black samples among them
                memcpy(plane0.data() + size_t(y) * stride0 + 4 * i, &v, 4);
            }
        if (planar) {
            // Chroma sizes round up: width 13 gives 7 columns for 4:2:2 and 4:2:0.
            chromaWidth = code == VRK_FMT_YCC444P ? w : (w + 1) / 2;
            chromaHeight = code == VRK_FMT_YCC420P ? (h + 1) / 2 : h;
            cb.resize(size_t(chromaWidth) * chromaHeight);
            cr.resize(cb.size());
            for (uint8_t& v : cb) v = uint8_t(byte(rng));
            for (uint8_t& v : cr) v = uint8_t(byte(rng));
        }
    }

    BlockDesc block(int32_t x, int32_t y, int32_t w, int32_t h) {
        uint8_t* row = plane0.data() + size_t(y) * stride0;
        // The plane0 pointer is moved to pixel (x, y), so the block's own pixel (0, 0) is image
        // pixel (x, y).
        BlockDesc b = interleavedBlock(row + size_t(x) * bpp, w, h, stride0);
        b.x = x;
        b.y = y;
        if (bpp) return b;
        // The chroma pointers stay at column 0 of the chroma row holding y (row y/2 for 4:2:0).
        // Matching the whole-image read therefore requires chroma to be found by image position.
        int32_t chromaRow = code == VRK_FMT_YCC420P ? y / 2 : y;
        b.plane1 = cb.data() + size_t(chromaRow) * chromaWidth;
        b.plane2 = cr.data() + size_t(chromaRow) * chromaWidth;
        b.stride1 = b.stride2 = chromaWidth;
        return b;
    }
};

}  // namespace

TEST(AnalysisBlock, BlocksThatCoverTheImageGiveTheSamePlaneAsOne) {
    std::mt19937 rng(1234);
    // The odd sizes make the splits fall between pixels that share one chroma sample.
    const int32_t w = 13, h = 9;
    struct Split {
        const char* what;
        int32_t blocks[4][4];  // x, y, width, height
        int count;
    };
    const Split splits[] = {
        {"left and right at an odd column", {{0, 0, 5, 9}, {5, 0, 8, 9}}, 2},
        {"top and bottom at an odd row", {{0, 0, 13, 3}, {0, 3, 13, 6}}, 2},
        {"four quarters, bottom first",
         {{6, 4, 7, 5}, {0, 4, 6, 5}, {6, 0, 7, 4}, {0, 0, 6, 4}}, 4},
        {"single rows and columns", {{0, 0, 1, 9}, {1, 0, 12, 1}, {1, 1, 12, 7}, {1, 8, 12, 1}}, 4},
    };
    for (int32_t code : fixtures::kAllFormats) {
        for (int32_t transfer : {VRK_TRANSFER_LINEAR, VRK_TRANSFER_SRGB}) {
            // The generator continues across formats and transfers, so each combination gets a
            // different image.
            TestImage img(code, w, h, rng);
            FormatState s = inputState(code, w, h, 3300, transfer);
            TestPlane whole(w, h);
            readAnalysisBlock(img.block(0, 0, w, h), whole.plane, s);
            // Every sample of the whole read must be written and finite. Otherwise the comparisons
            // below could pass between two planes the reader never touched.
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    ASSERT_NE(whole.at(x, y), -999.0f) << code;
                    ASSERT_TRUE(isfinite(whole.at(x, y))) << code;
                }
            for (const Split& sp : splits) {
                TestPlane parts(w, h);
                for (int i = 0; i < sp.count; ++i) {
                    const int32_t* q = sp.blocks[i];
                    readAnalysisBlock(img.block(q[0], q[1], q[2], q[3]), parts.plane, s);
                }
                // Compares the full sample vectors, row padding included, so a write outside a
                // block also shows.
                EXPECT_EQ(whole.samples, parts.samples) << "code " << code << ": " << sp.what;
            }
        }
    }
}

TEST(AnalysisBlock, BlockInsideImage) {
    FormatState s = inputState(VRK_FMT_RGB8, 20, 10, 3300);
    FormatState planar = inputState(VRK_FMT_YCC420P, 20, 10, 3300);
    uint8_t px[4] = {};
    struct Case {
        const char* what;
        int32_t x, y, w, h;
        bool nullPlane0, nullChroma, isPlanar, inside;
    };
    // A zero-size block at the far corner counts as inside. The overflow case checks that x +
    // width is not allowed to wrap. Chroma planes are required only by planar layouts.
    const Case cases[] = {
        {"the whole image", 0, 0, 20, 10, false, false, false, true},
        {"the last pixel", 19, 9, 1, 1, false, false, false, true},
        {"no pixels at the far corner", 20, 10, 0, 0, false, false, false, true},
        {"one column too wide", 1, 0, 20, 10, false, false, false, false},
        {"one row too tall", 0, 1, 20, 10, false, false, false, false},
        {"negative x", -1, 0, 2, 2, false, false, false, false},
        {"negative y", 0, -1, 2, 2, false, false, false, false},
        {"negative width", 3, 3, -1, 2, false, false, false, false},
        {"negative height", 3, 3, 1, -2, false, false, false, false},
        {"x + width past 2^31", 2147483647, 0, 1, 1, false, false, false, false},
        {"null plane0", 0, 0, 1, 1, true, false, false, false},
        {"interleaved needs no chroma planes", 0, 0, 1, 1, false, true, false, true},
        {"planar with chroma planes", 0, 0, 20, 10, false, false, true, true},
        {"planar without chroma planes", 0, 0, 1, 1, false, true, true, false},
    };
    for (const Case& c : cases) {
        BlockDesc b = interleavedBlock(c.nullPlane0 ? nullptr : px, c.w, c.h, 3);
        b.x = c.x;
        b.y = c.y;
        b.plane1 = b.plane2 = c.nullChroma ? nullptr : px;
        EXPECT_EQ(blockInsideImage(b, c.isPlanar ? planar : s), c.inside) << c.what;
    }
}

// Float rows go four pixels at a time beside the one-pixel reader; both must
// give the same value for every sample, at the bit boundaries of the table
// (2^-31, 2), for negative zero, subnormals, infinities and both NaNs, in each
// of the three float layouts and with the largest sample in each position.
TEST(AnalysisBlock, FloatRowsMatchThePixelReaderAtEveryEdgeValue) {
    // Reinterprets a 32-bit pattern as a float.
    auto bits = [](uint32_t b) {
        float f;
        memcpy(&f, &b, sizeof f);
        return f;
    };
    const float edges[] = {0.0f, -0.0f, -1.0f, 1e-40f, bits(0x2FFFFFFFu), bits(0x30000000u),
                           bits(0x30000001u), 0.5f, 1.0f, bits(0x3FFFFFFFu), 2.0f, 1e30f,
                           INFINITY, -INFINITY, NAN, -NAN, 0.25f, 0.7f, 1.9999f};
    const int32_t n = sizeof edges / sizeof edges[0];
    for (int32_t code : {VRK_FMT_RGBF, VRK_FMT_RGBXF, VRK_FMT_XRGBF}) {
        // floats is the count of floats per pixel; first is the index of the first colour float,
        // which is 1 for XRGBF.
        const int32_t floats = code == VRK_FMT_RGBF ? 3 : 4, first = code == VRK_FMT_XRGBF;
        // Row k holds edge value k in channel k mod 3 and others in the rest, so
        // every pair of edges meets in a comparison in some order.
        const int32_t w = n, h = n;
        // Writing at byte offset 1 with 4 extra bytes per row keeps every float, and each row
        // start, unaligned.
        const int32_t stride = w * floats * 4 + 4;  // rows off 16-byte alignment
        std::vector<uint8_t> px(size_t(stride) * h + 4);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                for (int32_t c = 0; c < 3; ++c) {
                    // Channel y % 3 takes edges[y]. The other channels take edges offset by column
                    // and channel, so they vary across the row.
                    float v = c == y % 3 ? edges[y] : edges[(x + c * 5) % n];
                    memcpy(px.data() + 1 + size_t(y) * stride + (x * floats + first + c) * 4, &v,
                           4);
                }
        FormatState s = inputState(code, w, h, 3300, VRK_TRANSFER_LINEAR);
        BlockDesc b = interleavedBlock(px.data() + 1, w, h, stride);
        TestPlane out(w, h);
        readAnalysisBlock(b, out.plane, s);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                // analysisValue takes row then column. The match is bitwise, so NaN and
                // negative-zero results must agree exactly, and every result must also be finite.
                const float want = analysisValue(b, s, y, x), got = out.at(x, y);
                EXPECT_EQ(memcmp(&want, &got, 4), 0)
                    << "code " << code << " at " << x << ", " << y << ": " << got << " vs " << want;
                EXPECT_TRUE(isfinite(got)) << code << " " << x << " " << y;
            }
    }
}

// Four-byte rows go four pixels at a time beside the one-pixel reader: every
// byte value in every colour position, the ignored byte set to what would
// win the maximum, rows off alignment and of a width that leaves a tail.
TEST(AnalysisBlock, ByteRowsMatchThePixelReader) {
    for (int32_t code : {VRK_FMT_RGBX8, VRK_FMT_XRGB8}) {
        // ignored is the byte outside the colour: byte 0 for XRGB8, byte 3 for RGBX8. first is the
        // offset of the first colour byte.
        const int32_t ignored = code == VRK_FMT_XRGB8 ? 0 : 3, first = code == VRK_FMT_XRGB8;
        // Width 23 leaves a tail of 3 after five groups of four. The stride of 95 and the offset
        // of 1 keep rows unaligned.
        const int32_t w = 23, h = 36, stride = w * 4 + 3;
        std::vector<uint8_t> px(size_t(stride) * h + 1);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                uint8_t* p = px.data() + 1 + size_t(y) * stride + x * 4;
                // Multiplying the pixel index by 7 spreads byte values across neighbouring pixels,
                // and channel y % 3 holds that value directly.
                const int32_t v = (y * w + x) * 7 % 256;
                for (int32_t c = 0; c < 3; ++c)
                    p[first + c] = uint8_t(c == y % 3 ? v : (v * (c + 2) + x) % 256);
                // Setting the ignored byte to 255 means that reading it would win the maximum and
                // change the result.
                p[ignored] = 255;
            }
        FormatState s = inputState(code, w, h, 3300, VRK_TRANSFER_LINEAR);
        BlockDesc b = interleavedBlock(px.data() + 1, w, h, stride);
        TestPlane out(w, h);
        readAnalysisBlock(b, out.plane, s);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                ASSERT_EQ(out.at(x, y), analysisValue(b, s, y, x)) << code << " at " << x << ", " << y;
    }
}
