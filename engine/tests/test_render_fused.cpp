// 8-bit interleaved input rendered straight into 8-bit interleaved output: every byte must
// be the one that the conversion row followed by the writer row gives.
#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "formats.h"
#include "output_tables.h"
#include "render.h"
#include "tarnwick.h"

namespace {

struct Layout8 {
    const char* name;
    uint32_t step, first;
};

const Layout8 kLayouts8[] = {{"RGB8", 3, 0}, {"RGBX8", 4, 0}, {"XRGB8", 4, 1}};

LookupTable renderTable8(int32_t transfer) {
    LookupTable t;
    memset(&t, 0, sizeof t);
    buildInputTable(t, transfer, VRK_SAMPLE_U8, false, 3300, false);
    return t;
}

EncodeTable encodeTable8(int32_t transfer, const std::vector<float>& curve) {
    EncodeTable t;
    memset(&t, 0, sizeof t);
    buildOutputTables(t, transfer, curve.data(), uint32_t(curve.size()), VRK_SAMPLE_U8);
    return t;
}

// Gains over 0..100 with the values that must not reach a table index unclamped.
std::vector<float> awkwardGains(std::mt19937& rng, uint32_t n) {
    std::uniform_real_distribution<float> wide(0.0f, 100.0f), near(0.0f, 3.0f);
    const float edge[] = {NAN, INFINITY, -INFINITY, -1.5f, 0.0f, -0.0f, 1e-30f,
                             1e-40f, 1e30f, 1.0f, 100.0f, FLT_MAX};
    std::vector<float> g(n);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t pick = rng() % 8;
        g[i] = pick == 0 ? edge[rng() % (sizeof edge / sizeof edge[0])]
               : pick < 4 ? wide(rng)
                          : near(rng);
    }
    return g;
}

}  // namespace

TEST(FusedRender, MatchesConversionThenWriterForEveryEightBitPair) {
    std::mt19937 rng(23);
    // An identity curve and a wavy one whose level table falls in places.
    std::vector<float> identity(256), wavy(256);
    for (int i = 0; i < 256; ++i) {
        identity[i] = i / 255.0f;
        wavy[i] = 0.5f + 0.45f * sinf(i * 0.07f);
    }
    struct Tables {
        int32_t inTransfer, outTransfer;
        const std::vector<float>* curve;
    } tables[] = {{VRK_TRANSFER_SRGB, VRK_TRANSFER_SRGB, &identity},
                  {VRK_TRANSFER_LINEAR, VRK_TRANSFER_SRGB, &wavy},
                  {VRK_TRANSFER_SRGB, VRK_TRANSFER_LINEAR, &wavy}};
    // Blends as VrkDRC_PreRender stores them for 0, 100 and 101, and two between.
    const float blends[] = {0.0f, 100.0f / 101.0f, 1.0f, 0.5f, 80.0f / 101.0f};
    // Widths around the four-pixel body; starts that break every alignment.
    const uint32_t widths[] = {1, 3, 4, 5, 7, 8, 13, 64, 101};
    const uint32_t offsets[] = {0, 1, 3};

    for (const Tables& tb : tables) {
        LookupTable render = renderTable8(tb.inTransfer);
        EncodeTable encode = encodeTable8(tb.outTransfer, *tb.curve);
        Rgb8Tables fused;
        prepareRgb8Tables(render, encode, fused);
        for (const Layout8& in : kLayouts8) {
            for (const Layout8& out : kLayouts8) {
                for (uint32_t n : widths) {
                    for (float blend : blends) {
                        uint32_t off = offsets[rng() % 3], outOff = offsets[rng() % 3];
                        SCOPED_TRACE(testing::Message()
                                     << in.name << " -> " << out.name << ", " << n << " pixels, blend "
                                     << blend << ", offsets " << off << "/" << outOff);
                        std::vector<float> gains = awkwardGains(rng, n), work(3 * n);
                        std::vector<uint8_t> src(n * in.step + off);
                        for (auto& b : src) b = uint8_t(rng());
                        // Every byte of the target starts random, so an untouched byte shows.
                        std::vector<uint8_t> expected(n * out.step + outOff);
                        for (auto& b : expected) b = uint8_t(rng());
                        std::vector<uint8_t> vector = expected, scalar = expected;

                        applyGainRowRgb8(gains.data(), src.data() + off, work.data(), render, n,
                                         in.step, in.first, blend, RowPath::Scalar);
                        writeRowRgb8(work.data(), expected.data() + outOff, encode, n, out.step,
                                     out.first, RowPath::Scalar);
                        renderRowRgb8(gains.data(), src.data() + off, vector.data() + outOff, fused,
                                      encode, n, in.step, in.first, out.step, out.first, blend,
                                      RowPath::Vector);
                        renderRowRgb8(gains.data(), src.data() + off, scalar.data() + outOff, fused,
                                      encode, n, in.step, in.first, out.step, out.first, blend,
                                      RowPath::Scalar);
                        EXPECT_EQ(vector, expected);
                        EXPECT_EQ(scalar, expected);
                    }
                }
            }
        }
    }
}

TEST(FusedRender, WorkedNumbersOfTheApplicationsLayout) {
    // Identity curve, sRGB in and out, RGBX8 both sides: blend 0 re-encodes bytes 0, 1,
    // 128, 254, 255 as 0, 0, 127, 255, 255; gain 2 at full blend turns 64 into 89, at
    // blend 0.5 into 78. The fourth byte keeps what the target held.
    LookupTable render = renderTable8(VRK_TRANSFER_SRGB);
    std::vector<float> identity = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
    EncodeTable encode = encodeTable8(VRK_TRANSFER_SRGB, identity);
    Rgb8Tables fused;
    prepareRgb8Tables(render, encode, fused);
    const struct {
        uint8_t in;
        float gain, blend;
        uint8_t level;
    } cases[] = {{0, 3.0f, 0.0f, 0},   {1, 3.0f, 0.0f, 0},  {128, 3.0f, 0.0f, 127},
                 {254, 3.0f, 0.0f, 255}, {255, 3.0f, 0.0f, 255}, {64, 2.0f, 1.0f, 89},
                 {64, 2.0f, 0.5f, 78}};
    for (RowPath path : {RowPath::Vector, RowPath::Scalar}) {
        for (auto& c : cases) {
            SCOPED_TRACE(testing::Message() << int(c.in) << " gain " << c.gain << " blend " << c.blend);
            // Five pixels, so the four-wide body and the tail both carry the case.
            std::vector<uint8_t> src, dst(20, 0xA5);
            for (int i = 0; i < 5; ++i) src.insert(src.end(), {c.in, c.in, c.in, 7});
            std::vector<float> gains(5, c.gain);
            renderRowRgb8(gains.data(), src.data(), dst.data(), fused, encode, 5, 4, 0, 4, 0,
                          c.blend, path);
            for (int i = 0; i < 20; ++i) EXPECT_EQ(dst[i], i % 4 == 3 ? 0xA5 : c.level) << "byte " << i;
        }
    }
}
