// The whole road through the public interface on a synthetic high-dynamic-range
// scene: a dark textured room with a bright window.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <vector>

#include "tarnwick.h"

namespace {

void* allocateBlock(uint32_t size) { return malloc(size); }
void releaseBlock(void* block) { free(block); }

const int32_t kW = 192, kH = 128;
// The window: columns 112..175, rows 16..79.
bool inWindow(int32_t x, int32_t y) { return x >= 112 && x < 176 && y >= 16 && y < 80; }
// The room's floor and far wall, well away from the window's glow.
bool inDarkRoom(int32_t x, int32_t y) { return x < 80 && y >= 24; }

// Linear RGB floats from 1e-4 (room shadows) to 1.0 (the sky in the window): four
// decades. The room has a wood-like grain, the window panes and clouds.
std::vector<float> makeScene() {
    std::vector<float> px(3 * size_t(kW) * kH);
    for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
            float grain = 0.5f + 0.5f * sinf(x * 0.9f + 3.0f * sinf(y * 0.21f));
            float v = 1e-4f * powf(10.0f, grain);  // 1e-4 .. 1e-3
            float r = 1.0f, g = 0.85f, b = 0.7f;  // warm room
            if (inWindow(x, y)) {
                bool frame = (x - 112) % 32 < 3 || (y - 16) % 32 < 3;
                float cloud = 0.5f + 0.5f * sinf(x * 0.35f) * cosf(y * 0.27f);
                v = frame ? 2e-3f : 0.1f * powf(10.0f, cloud);  // 0.1 .. 1.0
                r = 0.8f;
                g = 0.9f;
                b = 1.0f;
            }
            float* p = &px[3 * (size_t(y) * kW + x)];
            p[0] = v * r;
            p[1] = v * g;
            p[2] = v * b;
        }
    }
    return px;
}

struct Rendered {
    std::vector<uint8_t> bytes;
    int32_t result = 0;
};

// Analysis with the parameters suggested for the scene's range, then one render.
class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        scene = makeScene();
        float smallest = 1.0f;
        for (float v : scene)
            if (v > 0.0f && v < smallest) smallest = v;
        dynamicRange = int32_t(fminf(fmaxf(1.0f / smallest, 2.0f), 1e9f));
        InitParams init = {1, 0, 0, kW, kH, 0, allocateBlock, releaseBlock};
        ASSERT_EQ(VrkInitialise(&ctx, init), VRK_OK);
        ImageDesc in = {kW, kH, VRK_MODEL_RGB, 1, VRK_EXTRA_NONE, 0, VRK_RESERVED6, VRK_SAMPLE_F32,
                        VRK_TRANSFER_LINEAR};
        AnalysisDesc analysis = {in, dynamicRange, 4, 4};
        ASSERT_EQ(VrkDRC_PreAnalyze(ctx, analysis), VRK_OK);
        source = {kW, kH, 12 * kW, 0, 0, 0, 0, 0, 0, scene.data(), nullptr, nullptr, 0};
        ASSERT_EQ(VrkDRC_AnalyzeBlock(ctx, source), VRK_OK);
        DrcParams params;
        VrkDRC_DefaultParameters(&params, VRK_PARAMS_DEFAULT);
        ASSERT_EQ(VrkDRC_PostAnalyze(ctx, &params, dynamicRange), VRK_OK);
        ASSERT_EQ(VrkDRC_Process(ctx, params), VRK_OK);
    }
    void TearDown() override { VrkClose(ctx); }

    Rendered render(int32_t blend) {
        Rendered r;
        r.bytes.assign(4 * size_t(kW) * kH, 0xEE);
        float curve[256];
        for (int i = 0; i < 256; ++i) curve[i] = i / 255.0f;
        ToneCurve identity = {256, curve};
        ImageDesc out = {kW, kH, VRK_MODEL_RGBX, 1, VRK_EXTRA_LAST, 0, VRK_RESERVED6, VRK_SAMPLE_U8,
                         VRK_TRANSFER_SRGB};
        r.result = VrkDRC_PreRender(ctx, out, &identity, blend);
        if (r.result != VRK_OK) return r;
        BlockDesc target = {kW, kH, 4 * kW, 0, 0, 0, 0, 0, 0, r.bytes.data(), nullptr, nullptr, 0};
        r.result = VrkDRC_RenderBlock(ctx, source, target);
        VrkDRC_PostRender(ctx, 0);
        return r;
    }

    struct Stats {
        double mean = 0, deviation = 0, whiteShare = 0;
    };
    static Stats stats(const Rendered& r, bool (*region)(int32_t, int32_t)) {
        double sum = 0, sum2 = 0, white = 0, n = 0;
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                if (!region(x, y)) continue;
                double g = r.bytes[4 * (size_t(y) * kW + x) + 1];  // green
                sum += g;
                sum2 += g * g;
                white += g == 255;
                n += 1;
            }
        Stats s;
        s.mean = sum / n;
        s.deviation = sqrt(fmax(0.0, sum2 / n - s.mean * s.mean));
        s.whiteShare = white / n;
        return s;
    }

    std::vector<float> scene;
    int32_t dynamicRange = 0;
    EngineContext* ctx = nullptr;
    BlockDesc source = {};
};

}  // namespace

TEST_F(EndToEnd, CompressionLiftsTheRoomAndKeepsTheWindow) {
    EXPECT_GE(dynamicRange, 10000);  // four decades and a little more
    Rendered plain = render(0), compressed = render(80);
    ASSERT_EQ(plain.result, VRK_OK);
    ASSERT_EQ(compressed.result, VRK_OK);
    Stats room0 = stats(plain, inDarkRoom), room80 = stats(compressed, inDarkRoom);
    Stats window0 = stats(plain, inWindow), window80 = stats(compressed, inWindow);
    // Without compression the room is nearly black (1e-4..1e-3 is 0..3 sRGB levels).
    EXPECT_LT(room0.mean, 6.0);
    // The compression lifts it well above that.
    EXPECT_GT(room80.mean, room0.mean + 25.0);
    EXPECT_GT(room80.mean, 4.0 * room0.mean);
    // The window keeps its clouds and frame: not flattened to white.
    EXPECT_LT(window80.whiteShare, 0.5);
    EXPECT_GT(window80.deviation, 0.5 * window0.deviation);
    EXPECT_LT(window80.mean, 250.0);
    // The alpha byte of the application's buffer is left as it was.
    for (size_t i = 3; i < compressed.bytes.size(); i += 4) ASSERT_EQ(compressed.bytes[i], 0xEE);
}

TEST_F(EndToEnd, RenderingIsDeterministic) {
    Rendered first = render(80);
    Rendered again = render(80);
    ASSERT_EQ(first.result, VRK_OK);
    EXPECT_EQ(first.bytes, again.bytes);
    // A changed blend and back gives the same bytes: nothing of a render stays behind.
    ASSERT_EQ(render(30).result, VRK_OK);
    EXPECT_EQ(render(80).bytes, first.bytes);
    // A second context on the same scene gives the same bytes too.
    EngineContext* saved = ctx;
    SetUp();
    EXPECT_EQ(render(80).bytes, first.bytes);
    VrkClose(ctx);
    ctx = saved;
}
