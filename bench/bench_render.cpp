// Rendering alone (VrkDRC_PreRender + VrkDRC_RenderBlock) of 8-bit and float images
// into VRK_FMT_RGBX8, beside a plain loop that reads the same input and gain bytes and
// writes the output bytes once. The gains are filled in here, so only rendering is
// measured.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "context.h"
#include "tarnwick.h"

namespace {

const int32_t kWidth = 6000, kMaxHeight = 5000;

void* allocateBlock(uint32_t size) { return malloc(size); }
void releaseBlock(void* block) { free(block); }

ImageDesc describe(int32_t code, int32_t height) {
    ImageDesc d = {kWidth, height, 0, 1, 0, 0, VRK_RESERVED6, VRK_SAMPLE_U8, VRK_TRANSFER_SRGB};
    if (code == VRK_FMT_RGBX8) {
        d.colorModel = VRK_MODEL_RGBX;
        d.extraPosition = VRK_EXTRA_LAST;
    } else {  // VRK_FMT_RGBF, linear as the application hands its float images over
        d.sampleType = VRK_SAMPLE_F32;
        d.transfer = VRK_TRANSFER_LINEAR;
    }
    return d;
}

// One context and image of the largest size; smaller sizes use its first rows.
struct Scene {
    EngineContext* ctx = nullptr;
    std::vector<uint8_t> bytes;   // RGBX8 input
    std::vector<float> floats;    // RGBF input
    std::vector<uint32_t> output;

    Scene() {
        InitParams init = {1, 0, 0, kWidth, kMaxHeight, 0, allocateBlock, releaseBlock};
        if (VrkInitialise(&ctx, init) != VRK_OK) abort();
        size_t n = size_t(kWidth) * kMaxHeight;
        bytes.resize(4 * n);
        floats.resize(3 * n);
        output.assign(n, 0xFF000000u);
        uint32_t seed = 12345;
        for (size_t i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            for (int c = 0; c < 3; ++c) {
                uint8_t b = uint8_t(seed >> (8 * c + 8));
                bytes[4 * i + c] = b;
                floats[3 * i + c] = b / 255.0f * 0.8f;
            }
            bytes[4 * i + 3] = 255;
        }
        // A context renders only after a Process; the gains it leaves are replaced by
        // fillGains.
        AnalysisDesc analysis = {describe(VRK_FMT_RGBX8, kMaxHeight), 3300, 4, 4};
        BlockDesc whole = {kWidth, kMaxHeight, 4 * kWidth, 0, 0, 0, 0, 0, 0, bytes.data(), nullptr, nullptr, 0};
        DrcParams params;
        VrkDRC_DefaultParameters(&params, VRK_PARAMS_DEFAULT);
        if (VrkDRC_PreAnalyze(ctx, analysis) != VRK_OK || VrkDRC_AnalyzeBlock(ctx, whole) != VRK_OK ||
            VrkDRC_Process(ctx, params) != VRK_OK)
            abort();
    }
    ~Scene() { VrkClose(ctx); }

    // Plausible gains: smooth, between about 0.7 and 3.
    void fillGains(int32_t height) {
        const PlaneDesc& g = ctx->gainPlane;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                g.data[size_t(y) * g.stride + x] = 1.8f + 1.1f * sinf(x * 0.003f) * cosf(y * 0.002f);
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

// The plain loop: every input and gain byte read once, every output byte written once.
void copyLoop(Scene& s, int32_t code, int32_t height) {
    const PlaneDesc& g = s.ctx->gainPlane;
    for (int32_t y = 0; y < height; ++y) {
        uint32_t gains[kWidth];
        memcpy(gains, g.data + size_t(y) * g.stride, sizeof gains);
        uint32_t* out = s.output.data() + size_t(y) * kWidth;
        if (code == VRK_FMT_RGBX8) {
            const uint32_t* in = reinterpret_cast<const uint32_t*>(s.bytes.data()) + size_t(y) * kWidth;
            for (int32_t x = 0; x < kWidth; ++x) out[x] = in[x] ^ gains[x];
        } else {
            const uint32_t* in = reinterpret_cast<const uint32_t*>(s.floats.data()) + size_t(y) * 3 * kWidth;
            for (int32_t x = 0; x < kWidth; ++x)
                out[x] = in[3 * x] ^ in[3 * x + 1] ^ in[3 * x + 2] ^ gains[x];
        }
    }
    benchmark::DoNotOptimize(s.output.data());
    benchmark::ClobberMemory();
}

void renderImage(benchmark::State& state, int32_t code, int32_t blend = 80) {
    Scene& s = scene();
    int32_t height = int32_t(state.range(0));
    ImageDesc in = describe(code, height);
    AnalysisDesc analysis = {in, 3300, 4, 4};
    if (VrkDRC_PreAnalyze(s.ctx, analysis) != VRK_OK) abort();
    s.fillGains(height);
    ImageDesc out = describe(VRK_FMT_RGBX8, height);
    float curve[256];
    for (int i = 0; i < 256; ++i) curve[i] = i / 255.0f;
    ToneCurve tone = {256, curve};
    const int32_t stride = code == VRK_FMT_RGBX8 ? 4 * kWidth : 12 * kWidth;
    void* source = code == VRK_FMT_RGBX8 ? static_cast<void*>(s.bytes.data())
                                         : static_cast<void*>(s.floats.data());
    BlockDesc src = {kWidth, height, stride, 0, 0, 0, 0, 0, 0, source, nullptr, nullptr, 0};
    BlockDesc dst = {kWidth, height, 4 * kWidth, 0, 0, 0, 0, 0, 0, s.output.data(), nullptr, nullptr, 0};

    using Clock = std::chrono::steady_clock;
    double renderSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (VrkDRC_PreRender(s.ctx, out, &tone, blend) != VRK_OK) abort();
        if (VrkDRC_RenderBlock(s.ctx, src, dst) != VRK_OK) abort();
        benchmark::ClobberMemory();
        auto t1 = Clock::now();
        copyLoop(s, code, height);
        auto t2 = Clock::now();
        double render = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(render);
        renderSeconds += render;
        copySeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    double mp = double(kWidth) * height * double(state.iterations()) / 1e6;
    state.counters["render_MPps"] = mp / renderSeconds;
    state.counters["copy_MPps"] = mp / copySeconds;
    state.counters["render_over_copy"] = renderSeconds / copySeconds;
}

void BM_RenderRgbx8ToRgbx8(benchmark::State& state) { renderImage(state, VRK_FMT_RGBX8); }
void BM_RenderRgbfToRgbx8(benchmark::State& state) { renderImage(state, VRK_FMT_RGBF); }
// The compression switched off (blend 0), as the application renders a newly opened image.
void BM_RenderRgbx8ToRgbx8BlendZero(benchmark::State& state) { renderImage(state, VRK_FMT_RGBX8, 0); }

// Heights 834, 2500 and 5000 rows of 6000 pixels: 5, 15 and 30 megapixels.
BENCHMARK(BM_RenderRgbx8ToRgbx8)->Arg(834)->Arg(2500)->Arg(5000)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderRgbfToRgbx8)->Arg(834)->Arg(2500)->Arg(5000)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderRgbx8ToRgbx8BlendZero)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
