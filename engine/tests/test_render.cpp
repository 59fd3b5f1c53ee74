// Block rendering: the encoders, the conversion and writer rows, and the block
// loop with its checks.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "context.h"
#include "formats.h"
#include "output_tables.h"
#include "render.h"
#include "tarnwick.h"

namespace {

const float kIdentity5[5] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};

EncodeTable identityTable(int32_t transfer, int32_t sampleType) {
    EncodeTable t;
    memset(&t, 0, sizeof t);
    buildOutputTables(t, transfer, kIdentity5, 5, sampleType);
    return t;
}

// The 8-bit sRGB render table from its decoding rule.
LookupTable srgb8Table() {
    LookupTable t;
    memset(&t, 0, sizeof t);
    for (int v = 0; v < 256; ++v)
        t.entries[v] = v < 10.314749f ? v * 0.000303527f : powf(v * 0.003717127f + 0.0521327f, 2.4f);
    return t;
}

const RowPath kPaths[] = {RowPath::Vector, RowPath::Scalar};

// RGBX8 in, RGBX8 out, one gain for every pixel; the fourth byte of the target is
// filled with 0xA5 first.
std::vector<uint8_t> renderRgbx8(const std::vector<uint8_t>& bytes, float gain, float blend,
                                 RowPath path) {
    uint32_t n = uint32_t(bytes.size() / 4);
    LookupTable table = srgb8Table();
    EncodeTable enc = identityTable(VRK_TRANSFER_SRGB, VRK_SAMPLE_U8);
    std::vector<float> gains(n, gain), work(3 * n);
    std::vector<uint8_t> out(bytes.size(), 0xA5);
    applyGainRowRgb8(gains.data(), bytes.data(), work.data(), table, n, 4, 0, blend, path);
    writeRowRgb8(work.data(), out.data(), enc, n, 4, 0, path);
    return out;
}

}  // namespace

TEST(Encoder, EightBitIdentitySrgb) {
    EncodeTable t = identityTable(VRK_TRANSFER_SRGB, VRK_SAMPLE_U8);
    const struct {
        float x;
        int32_t level;
    } cases[] = {
        {1.0f / 128, 17}, {0.5f, 188}, {1.0f, 255}, {1.5f, 255},
        // Outside the encoder's range: clamped into [0, 1], below 2^-31 read as 0.
        {0.0f, 0}, {-0.25f, 0}, {-INFINITY, 0}, {NAN, 0}, {1e-40f, 0}, {0x1p-32f, 0},
        {2.0f, 255}, {1e30f, 255}, {INFINITY, 255},
    };
    for (auto& c : cases) EXPECT_EQ(encodeLevel8(t, c.x), c.level) << c.x;
    // The expanded levels are the packed entries' levels at every position.
    for (uint32_t j = 0; j < kLevels8Positions; ++j) {
        uint32_t k = j >> 6, q = j & 63;
        int32_t value = int32_t(t.entries[k] >> 16), slope = int16_t(t.entries[k] & 0xFFFF);
        ASSERT_EQ(t.levels8[j], value + int32_t(floor(q * slope / 64.0))) << j;
    }
}

TEST(Encoder, SixteenBitAndFloat) {
    EncodeTable t16 = identityTable(VRK_TRANSFER_LINEAR, VRK_SAMPLE_U16);
    EXPECT_EQ(encodeLevel16(t16, 0.0f), 0);
    EXPECT_EQ(encodeLevel16(t16, 1.0f), 65535);
    EXPECT_EQ(encodeLevel16(t16, 3.0f), 65535);
    EXPECT_EQ(encodeLevel16(t16, NAN), 0);
    EXPECT_NEAR(encodeLevel16(t16, 0.5f), 32768, 1);
    for (int32_t transfer : {VRK_TRANSFER_SRGB, VRK_TRANSFER_LINEAR}) {
        EncodeTable tf = identityTable(transfer, VRK_SAMPLE_F32);
        SCOPED_TRACE(transfer);
        for (float x : {1.0f, 1.0001f, 2.0f, 1e20f, INFINITY}) EXPECT_EQ(encodeFloat(tf, x), 1.0f) << x;
        for (float x : {0.0f, -1.0f, NAN}) EXPECT_EQ(encodeFloat(tf, x), 0.0f) << x;
    }
    EncodeTable lin = identityTable(VRK_TRANSFER_LINEAR, VRK_SAMPLE_F32);
    EXPECT_NEAR(encodeFloat(lin, 0.3f), 0.3f, 1e-6);
}

TEST(RenderRow, BlendZeroReencodesThroughTheCurve) {
    const uint8_t inBytes[] = {0, 1, 128, 254, 255};
    const uint8_t expected[] = {0, 0, 127, 255, 255};
    std::vector<uint8_t> px;
    for (uint8_t b : inBytes) px.insert(px.end(), {b, b, b, 7});
    px.insert(px.end(), {0, 128, 255, 9});  // each sample on its own
    for (RowPath path : kPaths) {
        // A gain of 3 must not matter when the blend is 0.
        std::vector<uint8_t> out = renderRgbx8(px, 3.0f, 0.0f, path);
        for (size_t i = 0; i < 5; ++i) {
            for (int c = 0; c < 3; ++c) EXPECT_EQ(out[4 * i + c], expected[i]) << i;
            EXPECT_EQ(out[4 * i + 3], 0xA5);  // the fourth byte keeps the buffer's value
        }
        EXPECT_EQ(out[20], 0);
        EXPECT_EQ(out[21], 127);
        EXPECT_EQ(out[22], 255);
        EXPECT_EQ(out[23], 0xA5);
    }
}

TEST(RenderRow, GainTwoOnByte64) {
    const struct {
        float blend;
        uint8_t level;
    } cases[] = {{1.0f, 89}, {0.5f, 78}};
    for (RowPath path : kPaths) {
        for (auto& c : cases) {
            // Five pixels so that the four-wide body and the tail both see the case.
            std::vector<uint8_t> px;
            for (int i = 0; i < 5; ++i) px.insert(px.end(), {64, 64, 64, 0});
            std::vector<uint8_t> out = renderRgbx8(px, 2.0f, c.blend, path);
            for (int i = 0; i < 15; ++i)
                if (i % 4 != 3) EXPECT_EQ(out[i], c.level) << c.blend << " byte " << i;
        }
    }
}

TEST(RenderRow, GainFactorIsRoundedOnce) {
    EXPECT_EQ(gainFactor(2.0f, 0.5f), 1.5f);
    EXPECT_EQ(gainFactor(7.25f, 0.0f), 1.0f);
    EXPECT_EQ(gainFactor(0.3f, 1.0f), 0.3f);
    // (g - 1) x b + 1 with one rounding at the end.
    float g = 1.7f, b = 0.990099f;
    EXPECT_EQ(gainFactor(g, b), float((double(g) - 1.0) * double(b) + 1.0));
}

TEST(RenderRow, LinearFloatInputIsMultipliedByTheGain) {
    EncodeTable enc = identityTable(VRK_TRANSFER_SRGB, VRK_SAMPLE_U8);
    LookupTable unused;
    memset(&unused, 0, sizeof unused);
    for (RowPath path : kPaths) {
        // Five pixels of three floats: 0, then the samples times 2 (blend 1).
        const float src[15] = {0.0f, 0.0f, 0.0f, 0.25f, 0.1f, 0.5f, 0.25f, 0.25f, 0.25f,
                               0.5f, 0.5f, 0.5f, 0.01f, 0.02f, 0.03f};
        float gains[5] = {2.0f, 2.0f, 2.0f, 2.0f, 2.0f};
        float work[15];
        applyGainRowFloat(gains, reinterpret_cast<const uint8_t*>(src), work, unused, 5, 3, 0,
                          VRK_TRANSFER_LINEAR, 1.0f, path);
        for (int i = 0; i < 15; ++i) EXPECT_EQ(work[i], 2.0f * src[i]) << i;
        uint8_t out[15];
        writeRowRgb8(work, out, enc, 5, 3, 0, path);
        EXPECT_EQ(out[0], int32_t(enc.entries[0] >> 16));  // a sample of 0: entry 0's value
        EXPECT_EQ(out[3], 188);                                // 0.25 x 2 = 0.5
        EXPECT_EQ(out[9], 255);                                // 1.0
    }
}

TEST(RenderRow, VectorAndScalarPathsAgree) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> gain(0.0f, 4.0f), value(-0.5f, 1.5f);
    LookupTable table = srgb8Table();
    EncodeTable enc = identityTable(VRK_TRANSFER_SRGB, VRK_SAMPLE_U8);
    for (uint32_t n : {1u, 3u, 4u, 7u, 64u, 101u}) {
        std::vector<float> gains(n), fsrc(4 * n), wv(3 * n), ws(3 * n);
        std::vector<uint8_t> bsrc(4 * n);
        for (auto& g : gains) g = gain(rng);
        for (auto& f : fsrc) f = value(rng);
        for (auto& b : bsrc) b = uint8_t(rng());
        gains[0] = NAN;
        fsrc[1] = -INFINITY;
        for (auto step : {3u, 4u}) {
            for (auto first : {0u, 1u}) {
                if (step == 3 && first == 1) continue;
                SCOPED_TRACE(testing::Message() << "n " << n << " step " << step << " first " << first);
                applyGainRowRgb8(gains.data(), bsrc.data(), wv.data(), table, n, step, first, 0.8f,
                                 RowPath::Vector);
                applyGainRowRgb8(gains.data(), bsrc.data(), ws.data(), table, n, step, first, 0.8f,
                                 RowPath::Scalar);
                EXPECT_EQ(memcmp(wv.data(), ws.data(), 4 * wv.size()), 0);
                const uint8_t* f = reinterpret_cast<const uint8_t*>(fsrc.data());
                applyGainRowFloat(gains.data(), f, wv.data(), table, n, step, first,
                                  VRK_TRANSFER_LINEAR, 0.8f, RowPath::Vector);
                applyGainRowFloat(gains.data(), f, ws.data(), table, n, step, first,
                                  VRK_TRANSFER_LINEAR, 0.8f, RowPath::Scalar);
                EXPECT_EQ(memcmp(wv.data(), ws.data(), 4 * wv.size()), 0);
                std::vector<uint8_t> ov(4 * n, 1), os(4 * n, 1);
                writeRowRgb8(wv.data(), ov.data(), enc, n, step, first, RowPath::Vector);
                writeRowRgb8(wv.data(), os.data(), enc, n, step, first, RowPath::Scalar);
                EXPECT_EQ(ov, os);
            }
        }
    }
}

TEST(RenderRow, SteepCurveIntoSixteenBits) {
    // Gamma 0.25 as the application's curve makes it: the first sRGB segment rises by
    // more than a signed 16-bit slope holds. Dark pixels must stay dark and rise steadily.
    float curve[256];
    for (int i = 0; i < 256; ++i) curve[i] = powf(i / 255.0f, 0.25f);
    EncodeTable t;
    memset(&t, 0, sizeof t);
    buildOutputTables(t, VRK_TRANSFER_SRGB, curve, 256, VRK_SAMPLE_U16);
    const int n = 200;
    std::vector<float> work(3 * n);
    for (int i = 0; i < 3 * n; ++i) work[i] = (i / 3) / (64.0f * n) * 2;  // the first two segments
    std::vector<uint8_t> out(6 * n);
    writeRowRgb16(work.data(), out.data(), t, n, 3, 0);
    uint16_t prev = 0, firstSegmentEnd = uint16_t(t.entries[1] >> 16);
    for (int i = 0; i < n; ++i) {
        uint16_t level;
        memcpy(&level, &out[6 * i], 2);
        EXPECT_GE(level, prev) << i;
        if (i < n / 2) EXPECT_LE(level, firstSegmentEnd) << i;
        prev = level;
    }
    EXPECT_GT(prev, 40000);  // gamma 0.25 lifts the second segment high, but not to the top
    EXPECT_LT(prev, 60000);
}

TEST(RenderRow, FullRangeYccOutput) {
    EncodeTable enc = identityTable(VRK_TRANSFER_SRGB, VRK_SAMPLE_U8);
    const float work[6] = {1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f};
    uint8_t out[8] = {0x11, 0, 0, 0, 0x22, 0, 0, 0};
    writeRowXycc8(work, out, enc, 2, 4, 1);
    const uint8_t expected[8] = {0x11, 253, 128, 128, 0x22, 0, 128, 128};
    EXPECT_EQ(memcmp(out, expected, 8), 0);
}

TEST(RenderRow, YccInputConversions) {
    LookupTable lin;
    for (int v = 0; v < 256; ++v) lin.entries[v] = float(v);  // shows the byte that was read
    float gains[3] = {1.0f, 1.0f, 1.0f}, work[9];
    // Full range: white; Y 128 Cb 255 Cr 0 gives R 0 (clamped), G 176, B 255 (clamped);
    // Y 0 with neutral chroma is black.
    const uint8_t xycc[12] = {9, 255, 128, 128, 9, 128, 255, 0, 9, 0, 128, 128};
    applyGainRowXycc8(gains, xycc, work, lin, 3, 4, 1, 1.0f);
    const float full[9] = {255, 255, 255, 0, 176, 255, 0, 0, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(work[i], full[i]) << i;
    // Studio range: Y 16 is black, Y 235 white; Cb 255 at Y 235 gives G 205. With
    // half-width chroma pixels 0 and 1 share chroma 0 and pixel 2 reads chroma 1.
    const uint8_t y[3] = {16, 235, 235}, cb[3] = {128, 255, 128}, cr[3] = {128, 128, 128};
    applyGainRowYccPlanar(gains, y, cb, cr, work, lin, 3, VRK_CHROMA_HALF_H, 1.0f);
    const float half[9] = {0, 0, 0, 255, 255, 255, 255, 205, 255};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(work[i], half[i]) << i;
    applyGainRowYccPlanar(gains, y, cb, cr, work, lin, 3, VRK_CHROMA_FULL, 1.0f);
    const float own[9] = {0, 0, 0, 255, 205, 255, 255, 255, 255};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(work[i], own[i]) << i;
}

TEST(RenderRow, StudioRangeOutputAndChromaPairs) {
    EncodeTable enc = identityTable(VRK_TRANSFER_SRGB, VRK_SAMPLE_U8);
    // Red, blue, green, white, black.
    const float work[15] = {1, 0, 0, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 0, 0};
    uint8_t y[5], cb[5], cr[5];
    writeRowYccPlanar(work, y, cb, cr, enc, 5, true, true);
    const uint8_t ey[5] = {82, 41, 144, 235, 16}, ecb[5] = {90, 240, 54, 128, 128},
                  ecr[5] = {240, 110, 34, 128, 128};
    EXPECT_EQ(memcmp(y, ey, 5), 0);
    EXPECT_EQ(memcmp(cb, ecb, 5), 0);
    EXPECT_EQ(memcmp(cr, ecr, 5), 0);
    // Half width: chroma j from pixel 2j + 1 (blue, not red; white, not green); the
    // unpaired last pixel gives its own.
    uint8_t hy[5], hcb[3] = {1, 1, 1}, hcr[3] = {1, 1, 1};
    writeRowYccPlanar(work, hy, hcb, hcr, enc, 5, true, false);
    EXPECT_EQ(memcmp(hy, ey, 5), 0);
    const uint8_t pcb[3] = {240, 128, 128}, pcr[3] = {110, 128, 128};
    EXPECT_EQ(memcmp(hcb, pcb, 3), 0);
    EXPECT_EQ(memcmp(hcr, pcr, 3), 0);
    // A row without chroma writes Y only.
    uint8_t ncb[3] = {1, 1, 1}, ncr[3] = {1, 1, 1};
    writeRowYccPlanar(work, hy, ncb, ncr, enc, 5, false, false);
    const uint8_t ones[3] = {1, 1, 1};
    EXPECT_EQ(memcmp(ncb, ones, 3), 0);
    EXPECT_EQ(memcmp(ncr, ones, 3), 0);
}
