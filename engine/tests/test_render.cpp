// Block rendering: the encoders, the conversion and writer rows, and the block
// loop with its checks.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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
    applyGainRowYccPlanar(gains, y, cb, cr, work, lin, 3, VRK_CHROMA_HALF_H, 0, 1.0f);
    const float half[9] = {0, 0, 0, 255, 255, 255, 255, 205, 255};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(work[i], half[i]) << i;
    applyGainRowYccPlanar(gains, y, cb, cr, work, lin, 3, VRK_CHROMA_FULL, 0, 1.0f);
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

// ---- Blocks through the interface ------------------------------------------------------

namespace {

void* allocateBlock(uint32_t size) { return malloc(size); }
void releaseBlock(void* block) { free(block); }

const int32_t kAllLayouts[] = {VRK_FMT_RGB8,    VRK_FMT_RGBX8,   VRK_FMT_XRGB8,  VRK_FMT_RGB16,
                               VRK_FMT_RGBF,    VRK_FMT_RGBXF,   VRK_FMT_XRGBF,  VRK_FMT_XYCC8,
                               VRK_FMT_YCC444P, VRK_FMT_YCC422P, VRK_FMT_YCC420P};

ImageDesc describeLayout(int32_t code, int32_t w, int32_t h, int32_t transfer) {
    struct Row {
        int32_t code, model, interleaved, extra, chroma, type;
    } rows[] = {{VRK_FMT_RGB8, 0, 1, 0, 0, 0},    {VRK_FMT_RGBX8, 2, 1, 2, 0, 0},
                {VRK_FMT_XRGB8, 2, 1, 1, 0, 0},   {VRK_FMT_RGB16, 0, 1, 0, 0, 2},
                {VRK_FMT_RGBF, 0, 1, 0, 0, 6},    {VRK_FMT_RGBXF, 2, 1, 2, 0, 6},
                {VRK_FMT_XRGBF, 2, 1, 1, 0, 6},   {VRK_FMT_XYCC8, 3, 1, 1, 0, 0},
                {VRK_FMT_YCC444P, 1, 0, 0, 1, 0}, {VRK_FMT_YCC422P, 1, 0, 0, 2, 0},
                {VRK_FMT_YCC420P, 1, 0, 0, 3, 0}};
    for (const Row& r : rows)
        if (r.code == code)
            return {w, h, r.model, r.interleaved, r.extra, r.chroma, VRK_RESERVED6, r.type, transfer};
    return {};
}

// An image in one layout, with its planes in vectors, and the blocks that cover parts of it.
struct Image {
    int32_t code, width, height;
    int32_t stride[3] = {0, 0, 0};
    std::vector<uint8_t> plane[3];

    Image(int32_t c, int32_t w, int32_t h, uint8_t fill) : code(c), width(w), height(h) {
        if (c >= VRK_FMT_YCC444P) {
            int32_t cw = c == VRK_FMT_YCC444P ? w : (w + 1) / 2;
            int32_t ch = c == VRK_FMT_YCC420P ? (h + 1) / 2 : h;
            stride[0] = w + 3;  // rows with slack, so a stride mistake shows
            stride[1] = stride[2] = cw + 5;
            plane[0].assign(size_t(stride[0]) * h, fill);
            plane[1].assign(size_t(stride[1]) * ch, fill);
            plane[2].assign(size_t(stride[2]) * ch, fill);
        } else {
            stride[0] = w * bytesPerPixel(c) + 8;
            plane[0].assign(size_t(stride[0]) * h, fill);
        }
    }

    bool planar() const { return code >= VRK_FMT_YCC444P; }

    BlockDesc block(int32_t x, int32_t y, int32_t w, int32_t h) {
        BlockDesc b = {w, h, stride[0], stride[1], stride[2], 0, x, y, 0, nullptr, nullptr, nullptr, 0};
        if (planar()) {
            int32_t cy = code == VRK_FMT_YCC420P ? y >> 1 : y;
            b.plane0 = plane[0].data() + size_t(y) * stride[0];
            b.plane1 = plane[1].data() + size_t(cy) * stride[1];
            b.plane2 = plane[2].data() + size_t(cy) * stride[2];
        } else {
            b.plane0 = plane[0].data() + size_t(y) * stride[0] + size_t(x) * bytesPerPixel(code);
        }
        return b;
    }
    BlockDesc whole() { return block(0, 0, width, height); }

    // Plausible content: random bytes, 16-bit samples or floats in 0..1.
    void randomise(std::mt19937& rng) {
        for (auto& p : plane) {
            if (code == VRK_FMT_RGBF || code == VRK_FMT_RGBXF || code == VRK_FMT_XRGBF) {
                std::uniform_real_distribution<float> u(0.0f, 1.0f);
                for (size_t i = 0; i + 4 <= p.size(); i += 4) {
                    float f = u(rng);
                    memcpy(&p[i], &f, 4);
                }
            } else {
                for (auto& b : p) b = uint8_t(rng());
            }
        }
    }
    bool operator==(const Image& o) const {
        return plane[0] == o.plane[0] && plane[1] == o.plane[1] && plane[2] == o.plane[2];
    }
};

class RenderBlocks : public testing::Test {
protected:
    void SetUp() override {
        InitParams init = {1, 0, 0, 1100, 48, 0, allocateBlock, releaseBlock};
        ASSERT_EQ(VrkInitialise(&ctx, init), VRK_OK);
    }
    void TearDown() override { VrkClose(ctx); }

    void analyse(int32_t code, int32_t w, int32_t h, int32_t transfer = VRK_TRANSFER_SRGB) {
        AnalysisDesc a = {describeLayout(code, w, h, transfer), 3300, 4, 4};
        ASSERT_EQ(VrkDRC_PreAnalyze(ctx, a), VRK_OK);
    }
    // Stands in for VrkDRC_Process: gains laid into the gain plane directly, after a
    // Process of a flat analysis (rendering waits for one).
    void setGains(float (*gain)(int32_t x, int32_t y)) {
        const PlaneDesc& l = ctx->analysisPlane;
        for (uint32_t y = 0; y < l.height; ++y)
            for (uint32_t x = 0; x < l.width; ++x) l.data[y * l.stride + x] = 0.0f;
        DrcParams params;
        VrkDRC_DefaultParameters(&params, VRK_PARAMS_DEFAULT);
        ASSERT_EQ(VrkDRC_Process(ctx, params), VRK_OK);
        const PlaneDesc& g = ctx->gainPlane;
        for (uint32_t y = 0; y < g.height; ++y)
            for (uint32_t x = 0; x < g.width; ++x) g.data[y * g.stride + x] = gain(int32_t(x), int32_t(y));
    }
    int32_t preRender(int32_t code, int32_t w, int32_t h, const ToneCurve* curve, int32_t blend,
                      int32_t transfer = VRK_TRANSFER_SRGB) {
        return VrkDRC_PreRender(ctx, describeLayout(code, w, h, transfer), curve, blend);
    }
    EngineContext* ctx = nullptr;
};

float wavyGain(int32_t x, int32_t y) { return 0.5f + 0.15f * float((x * 7 + y * 3) % 13); }
float unitGain(int32_t, int32_t) { return 1.0f; }

}  // namespace

TEST_F(RenderBlocks, SeveralBlocksGiveTheBytesOfOne) {
    // Blocks start at even columns and rows; the right edge is an odd column. The wide
    // image's rows are longer than the pieces a row is rendered in. The last split starts
    // blocks at odd columns and rows, where half-size chroma is shared across blocks.
    struct Split {
        int32_t w, h;
        std::vector<int32_t> xs, ys;  // block edges
    } splits[] = {{13, 10, {0, 6, 10, 13}, {0, 4, 10}},
                  {1031, 3, {0, 520, 1031}, {0, 2, 3}},
                  {12, 9, {0, 5, 12}, {0, 3, 9}}};
    struct Pair {
        int32_t in, out;
    };
    std::vector<Pair> pairs;
    for (int32_t in : kAllLayouts)
        for (int32_t out : kAllLayouts) pairs.push_back({in, out});
    std::mt19937 rng(5);
    for (const Split& sp : splits) {
        for (const Pair& p : pairs) {
            SCOPED_TRACE(testing::Message() << sp.w << " wide, input " << p.in << " output " << p.out);
            // sRGB float input is read through its table; the pairs alternate transfers.
            int32_t transfer = (p.in + p.out) % 2 ? VRK_TRANSFER_SRGB : VRK_TRANSFER_LINEAR;
            analyse(p.in, sp.w, sp.h, transfer);
            setGains(wavyGain);
            ASSERT_EQ(preRender(p.out, sp.w, sp.h, nullptr, 80, transfer), VRK_OK);
            Image src(p.in, sp.w, sp.h, 0), one(p.out, sp.w, sp.h, 0x3C), many(p.out, sp.w, sp.h, 0x3C);
            src.randomise(rng);
            ASSERT_EQ(VrkDRC_RenderBlock(ctx, src.whole(), one.whole()), VRK_OK);
            for (size_t by = 0; by + 1 < sp.ys.size(); ++by)
                for (size_t bx = 0; bx + 1 < sp.xs.size(); ++bx) {
                    int32_t x = sp.xs[bx], y = sp.ys[by];
                    int32_t bw = sp.xs[bx + 1] - x, bh = sp.ys[by + 1] - y;
                    ASSERT_EQ(VrkDRC_RenderBlock(ctx, src.block(x, y, bw, bh), many.block(x, y, bw, bh)),
                              VRK_OK);
                }
            EXPECT_TRUE(one == many);
            EXPECT_FALSE(one == Image(p.out, sp.w, sp.h, 0x3C));  // something was written
        }
    }
}

TEST_F(RenderBlocks, LeavesTheIgnoredSampleAndEmptyBlocksAlone) {
    struct {
        int32_t code;
        size_t offset;  // of the ignored sample in the pixel, in bytes
        size_t bytes;
    } cases[] = {{VRK_FMT_RGBX8, 3, 1}, {VRK_FMT_XRGB8, 0, 1}, {VRK_FMT_XYCC8, 0, 1},
                 {VRK_FMT_RGBXF, 12, 4}, {VRK_FMT_XRGBF, 0, 4}};
    std::mt19937 rng(9);
    for (auto& c : cases) {
        SCOPED_TRACE(c.code);
        analyse(VRK_FMT_RGBX8, 5, 3);
        setGains(wavyGain);
        ASSERT_EQ(preRender(c.code, 5, 3, nullptr, 100), VRK_OK);
        Image src(VRK_FMT_RGBX8, 5, 3, 0), dst(c.code, 5, 3, 0x5A);
        src.randomise(rng);
        // A block of height 0 writes nothing.
        ASSERT_EQ(VrkDRC_RenderBlock(ctx, src.block(1, 1, 4, 0), dst.block(1, 1, 4, 0)), VRK_OK);
        EXPECT_TRUE(dst == Image(c.code, 5, 3, 0x5A));
        ASSERT_EQ(VrkDRC_RenderBlock(ctx, src.whole(), dst.whole()), VRK_OK);
        int32_t bpp = bytesPerPixel(c.code);
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 5; ++x)
                for (size_t k = 0; k < c.bytes; ++k)
                    EXPECT_EQ(dst.plane[0][size_t(y) * dst.stride[0] + x * bpp + c.offset + k], 0x5A);
        // Row slack past the pixels is not touched either.
        EXPECT_EQ(dst.plane[0][size_t(dst.stride[0]) - 1], 0x5A);
    }
}

TEST_F(RenderBlocks, ChromaOfHalfWidthOutputs) {
    // Red, blue / green, white, blend 0: the pure colours pass through unchanged.
    Image src(VRK_FMT_RGB8, 2, 2, 0);
    const uint8_t px[12] = {255, 0, 0, 0, 0, 255, 0, 255, 0, 255, 255, 255};
    memcpy(&src.plane[0][0], px, 6);
    memcpy(&src.plane[0][src.stride[0]], px + 6, 6);
    analyse(VRK_FMT_RGB8, 2, 2);
    setGains(wavyGain);
    for (int32_t code : {VRK_FMT_YCC422P, VRK_FMT_YCC420P}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(preRender(code, 2, 2, nullptr, 0), VRK_OK);
        Image dst(code, 2, 2, 0x55);
        ASSERT_EQ(VrkDRC_RenderBlock(ctx, src.whole(), dst.whole()), VRK_OK);
        // Chroma 0 of row 0 is the blue pixel's (240, 110), not the red one's.
        EXPECT_EQ(dst.plane[1][0], 240);
        EXPECT_EQ(dst.plane[2][0], 110);
        const uint8_t y0[2] = {82, 41}, y1[2] = {144, 235};
        EXPECT_EQ(memcmp(&dst.plane[0][0], y0, 2), 0);
        EXPECT_EQ(memcmp(&dst.plane[0][dst.stride[0]], y1, 2), 0);
        if (code == VRK_FMT_YCC422P) {
            // Row 1 has chroma of its own: the white pixel's.
            EXPECT_EQ(dst.plane[1][dst.stride[1]], 128);
            EXPECT_EQ(dst.plane[2][dst.stride[2]], 128);
        } else {
            // One chroma row; block row 1 (green, white) leaves it as row 0 wrote it.
            EXPECT_EQ(dst.plane[1].size(), size_t(dst.stride[1]));
        }
    }
}

TEST_F(RenderBlocks, BlendOutOfRangeKeepsTheNewCurve) {
    analyse(VRK_FMT_RGBX8, 4, 1);
    setGains(wavyGain);
    Image src(VRK_FMT_RGBX8, 4, 1, 0), dst(VRK_FMT_RGBX8, 4, 1, 0);
    ToneCurve identity = {5, kIdentity5};
    const float falling[3] = {1.0f, 0.5f, 0.0f};
    ToneCurve fall = {3, falling};
    ASSERT_EQ(preRender(VRK_FMT_RGBX8, 4, 1, &identity, 0), VRK_OK);
    EXPECT_EQ(preRender(VRK_FMT_RGBX8, 4, 1, &fall, 102), VRK_ERR_RANGE);
    EXPECT_EQ(preRender(VRK_FMT_RGBX8, 4, 1, &fall, -1), VRK_ERR_RANGE);
    ASSERT_EQ(VrkDRC_RenderBlock(ctx, src.whole(), dst.whole()), VRK_OK);
    // Black through the falling curve with blend 0 still in force (no gain): white.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dst.plane[0][4 * i], 255) << i;
}

TEST_F(RenderBlocks, LinearFloatInputIntoEightBits) {
    analyse(VRK_FMT_RGBF, 3, 1, VRK_TRANSFER_LINEAR);
    setGains([](int32_t, int32_t) { return 2.0f; });
    ASSERT_EQ(preRender(VRK_FMT_RGBX8, 3, 1, nullptr, 101), VRK_OK);
    Image src(VRK_FMT_RGBF, 3, 1, 0), dst(VRK_FMT_RGBX8, 3, 1, 0);
    const float px[9] = {0.0f, 0.25f, 0.5f, 1.0f / 256, 0.4f, 0.75f, 1.0f, -3.0f, NAN};
    memcpy(src.plane[0].data(), px, sizeof px);
    ASSERT_EQ(VrkDRC_RenderBlock(ctx, src.whole(), dst.whole()), VRK_OK);
    const EncodeTable& t = ctx->outputFormat.encodeTable;
    const uint8_t expected[9] = {uint8_t(t.entries[0] >> 16), 188, 255,  // 0; 0.5; 1.0
                                 17, 255, 255,                           // 1/128; 0.8 and 1.5 clamped
                                 255, 0, 0};                             // 2.0; negative; NaN
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 3; ++c) {
            if (i == 1 && c == 1) continue;  // 0.8: checked below
            EXPECT_EQ(dst.plane[0][4 * i + c], expected[3 * i + c]) << i << " " << c;
        }
    EXPECT_EQ(dst.plane[0][5], encodeLevel8(t, 0.8f));
}

TEST_F(RenderBlocks, SteepCurveIntoSixteenBits) {
    // Gamma 0.25 from the application's sliders: dark pixels rise steadily and never wrap.
    float curve[256];
    for (int i = 0; i < 256; ++i) curve[i] = powf(i / 255.0f, 0.25f);
    ToneCurve tone = {256, curve};
    analyse(VRK_FMT_RGB8, 32, 1);
    setGains(unitGain);
    ASSERT_EQ(preRender(VRK_FMT_RGB16, 32, 1, &tone, 0), VRK_OK);
    Image src(VRK_FMT_RGB8, 32, 1, 0), dst(VRK_FMT_RGB16, 32, 1, 0);
    for (int i = 0; i < 32; ++i) src.plane[0][3 * i] = src.plane[0][3 * i + 1] = src.plane[0][3 * i + 2] = uint8_t(i);
    ASSERT_EQ(VrkDRC_RenderBlock(ctx, src.whole(), dst.whole()), VRK_OK);
    uint16_t prev = 0;
    for (int i = 0; i < 32; ++i) {
        uint16_t level;
        memcpy(&level, &dst.plane[0][6 * i], 2);
        EXPECT_GE(level, prev) << i;
        // The curve at the pixel's own level bounds it from above (the spline is smooth).
        EXPECT_LE(level, 65535.0f * powf(i / 255.0f, 0.25f) + 600) << i;
        prev = level;
    }
    EXPECT_GT(prev, 30000);
}

TEST_F(RenderBlocks, BrokenObligationsAreRefused) {
    Image src(VRK_FMT_RGBX8, 6, 4, 7), dst(VRK_FMT_RGBX8, 6, 4, 9), planarDst(VRK_FMT_YCC444P, 6, 4, 9);
    BlockDesc s = src.whole(), t = dst.whole();
    // Nothing described yet.
    EXPECT_EQ(VrkDRC_RenderBlock(ctx, s, t), VRK_ERR_NOT_READY);
    analyse(VRK_FMT_RGBX8, 6, 4);
    EXPECT_EQ(VrkDRC_RenderBlock(ctx, s, t), VRK_ERR_NOT_READY);  // no output yet
    setGains(unitGain);
    ASSERT_EQ(preRender(VRK_FMT_RGBX8, 6, 4, nullptr, 80), VRK_OK);

    struct Case {
        const char* what;
        BlockDesc source, target;
    };
    auto with = [](BlockDesc b, void (*change)(BlockDesc&)) {
        change(b);
        return b;
    };
    const Case cases[] = {
        {"narrower target", s, with(t, [](BlockDesc& b) { b.width = 5; })},
        {"taller source", with(s, [](BlockDesc& b) { b.height = 5; }), t},
        {"other column", src.block(2, 0, 4, 4), dst.block(0, 0, 4, 4)},
        {"other row", src.block(0, 1, 6, 3), dst.block(0, 2, 6, 2)},
        {"past the right edge", src.block(2, 0, 6, 4), dst.block(2, 0, 6, 4)},
        {"past the bottom", with(s, [](BlockDesc& b) { b.y = 1; }), with(t, [](BlockDesc& b) { b.y = 1; })},
        {"negative column", with(s, [](BlockDesc& b) { b.x = -1; b.width = 2; }),
         with(t, [](BlockDesc& b) { b.x = -1; b.width = 2; })},
        {"negative height", with(s, [](BlockDesc& b) { b.height = -2; }),
         with(t, [](BlockDesc& b) { b.height = -2; })},
        {"no source plane", with(s, [](BlockDesc& b) { b.plane0 = nullptr; }), t},
        {"no target plane", s, with(t, [](BlockDesc& b) { b.plane0 = nullptr; })},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VrkDRC_RenderBlock(ctx, c.source, c.target), VRK_ERR_BLOCK_WIDTH) << c.what;
        EXPECT_TRUE(dst == Image(VRK_FMT_RGBX8, 6, 4, 9)) << c.what;
    }
    // The output described smaller than the analysed image.
    ASSERT_EQ(preRender(VRK_FMT_RGBX8, 6, 3, nullptr, 80), VRK_OK);
    EXPECT_EQ(VrkDRC_RenderBlock(ctx, s, t), VRK_ERR_BLOCK_WIDTH);
    // A planar target without its chroma planes.
    ASSERT_EQ(preRender(VRK_FMT_YCC444P, 6, 4, nullptr, 80), VRK_OK);
    BlockDesc p = planarDst.whole();
    p.plane2 = nullptr;
    EXPECT_EQ(VrkDRC_RenderBlock(ctx, s, p), VRK_ERR_BLOCK_WIDTH);
    // The valid calls still render.
    EXPECT_EQ(VrkDRC_RenderBlock(ctx, s, planarDst.whole()), VRK_OK);
    ASSERT_EQ(preRender(VRK_FMT_RGBX8, 6, 4, nullptr, 80), VRK_OK);
    EXPECT_EQ(VrkDRC_RenderBlock(ctx, s, t), VRK_OK);
    EXPECT_FALSE(dst == Image(VRK_FMT_RGBX8, 6, 4, 9));
}

TEST(BlockFitsScratch, FullSizeAndPreviewRules) {
    struct {
        int32_t previewMode;
        int32_t width;
        bool fits;
    } cases[] = {
        // 64 x 48: scratch 48 x 64 floats and a row buffer of 2048, 5120 floats in all.
        {0, 1706, true}, {0, 1707, false}, {0, -1, false}, {0, 0x55555556, false},
        // Preview: 3 w up to 57600.
        {1, 19200, true}, {1, 19201, false}, {1, -1, false},
    };
    for (auto& c : cases) {
        InitParams init = {1, 0, c.previewMode, 64, 48, 0, allocateBlock, releaseBlock};
        EngineContext* ctx = nullptr;
        ASSERT_EQ(VrkInitialise(&ctx, init), VRK_OK);
        BlockDesc b = {c.width, 1, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0};
        EXPECT_EQ(blockFitsScratch(*ctx, b), c.fits) << c.previewMode << " " << c.width;
        if (!c.fits) EXPECT_EQ(VrkDRC_RenderBlock(ctx, b, b), VRK_ERR_BLOCK_WIDTH);
        VrkClose(ctx);
    }
}

namespace {

// VrkDRC_Process with the dump files of preview mode kept out of the tree.
int32_t processInScratchFolder(EngineContext* ctx, const DrcParams& params) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return 0;
    char folder[] = "/tmp/render_preview_XXXXXX";
    if (!mkdtemp(folder) || chdir(folder) != 0) return 0;
    int32_t rc = VrkDRC_Process(ctx, params);
    unlink("thumbInC.dat");
    unlink("thumbOutC.dat");
    if (chdir(cwd) != 0) return 0;
    rmdir(folder);
    return rc;
}

void* allocateZeroed(uint32_t size) { return calloc(1, size ? size : 1); }
void* allocatePoisoned(uint32_t size) {
    void* block = malloc(size ? size : 1);
    if (block) memset(block, 0xFF, size);
    return block;
}

}  // namespace

// Until the context's first successful Process no stage has written the gains (in
// preview mode the model), and until its first PreRender there is no encode table:
// a render is refused then and writes nothing. Afterwards the bytes do not depend on
// what the allocator's memory held.
TEST(RenderBeforeProcess, IsRefusedInBothModes) {
    const int32_t w = 16, h = 16;
    Image src(VRK_FMT_RGBX8, w, h, 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                src.plane[0][size_t(y) * src.stride[0] + 4 * x + c] = uint8_t(x < 8 ? 40 + y : 230);
    const ImageDesc layout = describeLayout(VRK_FMT_RGBX8, w, h, VRK_TRANSFER_SRGB);
    DrcParams good, bad;
    VrkDRC_DefaultParameters(&good, VRK_PARAMS_DEFAULT);
    VrkDRC_DefaultParameters(&bad, VRK_PARAMS_MIN);
    const Image untouched(VRK_FMT_RGBX8, w, h, 0x5A);

    for (int32_t previewMode : {0, 1}) {
        std::vector<Image> rendered;
        for (EngineAllocFn allocate : {allocateZeroed, allocatePoisoned}) {
            SCOPED_TRACE(testing::Message() << "preview mode " << previewMode << ", "
                                            << (allocate == allocateZeroed ? "zeroed" : "poisoned"));
            InitParams init = {1, 0, previewMode, w, h, 0, allocate, releaseBlock};
            EngineContext* ctx = nullptr;
            ASSERT_EQ(VrkInitialise(&ctx, init), VRK_OK);
            ASSERT_EQ(VrkDRC_PreAnalyze(ctx, AnalysisDesc{layout, 3300, 2, 2}), VRK_OK);
            ASSERT_EQ(VrkDRC_AnalyzeBlock(ctx, src.whole()), VRK_OK);
            Image dst(VRK_FMT_RGBX8, w, h, 0x5A);

            // Output described, nothing processed; then a Process that fails its checks.
            ASSERT_EQ(VrkDRC_PreRender(ctx, layout, nullptr, 80), VRK_OK);
            EXPECT_EQ(VrkDRC_RenderBlock(ctx, src.whole(), dst.whole()), VRK_ERR_NOT_READY);
            ASSERT_EQ(processInScratchFolder(ctx, bad), VRK_ERR_RANGE);
            EXPECT_EQ(VrkDRC_RenderBlock(ctx, src.whole(), dst.whole()), VRK_ERR_NOT_READY);
            EXPECT_TRUE(dst == untouched);

            ASSERT_EQ(processInScratchFolder(ctx, good), VRK_OK);
            EXPECT_EQ(VrkDRC_RenderBlock(ctx, src.whole(), dst.whole()), VRK_OK);
            rendered.push_back(dst);
            VrkClose(ctx);

            // Processed, but no output described yet.
            ASSERT_EQ(VrkInitialise(&ctx, init), VRK_OK);
            ASSERT_EQ(VrkDRC_PreAnalyze(ctx, AnalysisDesc{layout, 3300, 2, 2}), VRK_OK);
            ASSERT_EQ(VrkDRC_AnalyzeBlock(ctx, src.whole()), VRK_OK);
            ASSERT_EQ(processInScratchFolder(ctx, good), VRK_OK);
            Image early(VRK_FMT_RGBX8, w, h, 0x5A);
            EXPECT_EQ(VrkDRC_RenderBlock(ctx, src.whole(), early.whole()), VRK_ERR_NOT_READY);
            EXPECT_TRUE(early == untouched);
            VrkClose(ctx);
        }
        ASSERT_EQ(rendered.size(), 2u);
        EXPECT_TRUE(rendered[0] == rendered[1]) << "preview mode " << previewMode;
        EXPECT_FALSE(rendered[0] == untouched);
    }
}

TEST(PreviewRender, WorkRowLeavesTheModelIntact) {
    // Preview mode renders through the fitted model, with the work row and its gains in
    // the white-level plane's memory behind the model's solutions: a second render of the
    // same image gives the same bytes, and a dark image is lifted.
    InitParams init = {1, 0, 1, 0, 0, 0, allocateBlock, releaseBlock};
    EngineContext* ctx = nullptr;
    ASSERT_EQ(VrkInitialise(&ctx, init), VRK_OK);
    const int32_t w = 640, h = 480;
    Image src(VRK_FMT_RGBX8, w, h, 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                src.plane[0][size_t(y) * src.stride[0] + 4 * x + c] =
                    uint8_t(x > 480 && y < 160 ? 250 : 8 + (x * 3 + y) % 24);
    AnalysisDesc a = {describeLayout(VRK_FMT_RGBX8, w, h, VRK_TRANSFER_SRGB), 3300, 4, 4};
    ASSERT_EQ(VrkDRC_PreAnalyze(ctx, a), VRK_OK);
    ASSERT_EQ(VrkDRC_AnalyzeBlock(ctx, src.whole()), VRK_OK);
    DrcParams params;
    VrkDRC_DefaultParameters(&params, VRK_PARAMS_DEFAULT);
    ASSERT_EQ(processInScratchFolder(ctx, params), VRK_OK);
    ASSERT_EQ(VrkDRC_PreRender(ctx, describeLayout(VRK_FMT_RGBX8, w, h, VRK_TRANSFER_SRGB), nullptr, 100),
              VRK_OK);
    Image first(VRK_FMT_RGBX8, w, h, 0), second(VRK_FMT_RGBX8, w, h, 0);
    ASSERT_EQ(VrkDRC_RenderBlock(ctx, src.whole(), first.whole()), VRK_OK);
    ASSERT_EQ(VrkDRC_RenderBlock(ctx, src.whole(), second.whole()), VRK_OK);
    EXPECT_TRUE(first == second);
    double dark = 0, darkIn = 0;
    for (int32_t y = 240; y < h; ++y)
        for (int32_t x = 0; x < 320; ++x) {
            dark += first.plane[0][size_t(y) * first.stride[0] + 4 * x + 1];
            darkIn += src.plane[0][size_t(y) * src.stride[0] + 4 * x + 1];
        }
    EXPECT_GT(dark, 1.5 * darkIn);
    VrkClose(ctx);
}
