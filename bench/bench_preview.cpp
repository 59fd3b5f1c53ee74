// Preview mode: rendering full-size blocks through the fitted slice-grid model,
// beside the model's row evaluation alone (2 x 2 routine and general grid).
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "context.h"
#include "preview.h"
#include "tarnwick.h"

namespace {

void* allocateBlock(uint32_t size) { return malloc(size); }
void releaseBlock(void* block) { free(block); }

ImageDesc rgbx8(int32_t width, int32_t height) {
    return ImageDesc{width,         height,        VRK_MODEL_RGBX,   1, VRK_EXTRA_LAST, 0,
                     VRK_RESERVED6, VRK_SAMPLE_U8, VRK_TRANSFER_SRGB};
}

// VrkDRC_Process writes its two dump files into the current folder: keep them
// out of the folder the benchmark was started in.
void enterScratchFolder() {
    static bool entered = false;
    if (entered) return;
    char name[] = "/tmp/bench_preview_XXXXXX";
    if (!mkdtemp(name) || chdir(name) != 0) abort();
    entered = true;
}

// A preview context that has analysed and fitted a width x height picture.
struct PreviewScene {
    int32_t width, height;
    EngineContext* ctx = nullptr;
    std::vector<uint8_t> pixels, output;

    PreviewScene(int32_t w, int32_t h, int32_t grid) : width(w), height(h) {
        enterScratchFolder();
        InitParams init = {1, 0, 1, 0, 0, 0, allocateBlock, releaseBlock};
        if (VrkInitialise(&ctx, init) != VRK_OK) abort();
        pixels.resize(size_t(w) * h * 4);
        output.assign(pixels.size(), 0);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                double f = 0.5 + 0.5 * sin(9.42 * x / w) * cos(6.28 * y / h);
                uint8_t* p = &pixels[(size_t(y) * w + x) * 4];
                for (int c = 0; c < 3; ++c) p[c] = uint8_t(255.0 * f * (0.6 + 0.2 * c));
                p[3] = 255;
            }
        AnalysisDesc desc = {rgbx8(w, h), 3300, grid, grid};
        if (VrkDRC_PreAnalyze(ctx, desc) != VRK_OK) abort();
        if (VrkDRC_AnalyzeBlock(ctx, block(pixels.data())) != VRK_OK) abort();
        DrcParams params;
        VrkDRC_DefaultParameters(&params, VRK_PARAMS_DEFAULT);
        if (VrkDRC_Process(ctx, params) != VRK_OK) abort();
        std::vector<float> curve(256);
        for (int i = 0; i < 256; ++i) curve[i] = float(i) / 255.0f;
        ToneCurve tone = {256, curve.data()};
        if (VrkDRC_PreRender(ctx, rgbx8(w, h), &tone, 80) != VRK_OK) abort();
    }
    ~PreviewScene() { VrkClose(ctx); }
    BlockDesc block(uint8_t* plane) const {
        BlockDesc b = {};
        b.width = width;
        b.height = height;
        b.stride0 = width * 4;
        b.plane0 = plane;
        return b;
    }
};

// Whole 3000 x 2000 render, argument: grid points in each direction.
void BM_PreviewRender(benchmark::State& state) {
    PreviewScene scene(3000, 2000, int32_t(state.range(0)));
    const BlockDesc source = scene.block(scene.pixels.data());
    const BlockDesc target = scene.block(scene.output.data());
    for (auto _ : state) {
        if (VrkDRC_RenderBlock(scene.ctx, source, target) != VRK_OK) abort();
        benchmark::ClobberMemory();
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(scene.width) * scene.height * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PreviewRender)->Arg(2)->Arg(4)->Arg(7)->Unit(benchmark::kMillisecond);

// The grid fit of a 108 x 72 thumbnail (dump files included), argument: grid
// points in each direction.
void BM_PreviewFit(benchmark::State& state) {
    PreviewScene scene(3000, 2000, int32_t(state.range(0)));
    for (auto _ : state) {
        fitPreviewGrid(*scene.ctx);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PreviewFit)->Arg(2)->Arg(4)->Arg(7)->Unit(benchmark::kMicrosecond);

// The model of one 3000-pixel row; arguments: grid points in each direction,
// and 1 for the four-wide path, 0 for the scalar one.
void BM_PreviewModelRow(benchmark::State& state) {
    PreviewScene scene(3000, 2000, int32_t(state.range(0)));
    const ModelPath path = state.range(1) ? ModelPath::Vector : ModelPath::Scalar;
    const PreviewGrid& grid = scene.ctx->previewGrid;
    std::vector<float> values(3000), out(3000);
    for (int i = 0; i < 3000; ++i) values[i] = -6.0f + 6.0f * float(i) / 3000.0f;
    for (auto _ : state) {
        if (grid.gridColumns == 2)
            sliceGrid2x2(values.data(), out.data(), grid, grid.previewTables, 1000, 0, 3000,
                         grid.lowestSlice, path);
        else
            sliceGridRow(values.data(), out.data(), grid, grid.previewTables, 1000, 0, 3000,
                         grid.lowestSlice, path);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["Mpx/s"] =
        benchmark::Counter(3000e-6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PreviewModelRow)->ArgsProduct({{2, 4, 7}, {0, 1}});

}  // namespace
