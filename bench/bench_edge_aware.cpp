// The edge-aware variant against the basic one: VrkDRC_Process on a whole
// analysed image at 12 and 30 megapixels, and the variant's own passes.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdlib.h>

#include <vector>

#include "context.h"
#include "edge_aware.h"
#include "params.h"
#include "tarnwick.h"

namespace {

// The engine's allocation callbacks, passed in InitParams; the size is a uint32_t, so no single
// block can exceed 4 GiB.
void* allocateBlock(uint32_t size) { return malloc(size); }
void releaseBlock(void* block) { free(block); }

struct Size {
    int32_t w, h;
};
// Indexed by range(0): 4000 x 3000 is the 12-megapixel case, 6000 x 5000 the 30-megapixel one.
const Size kSizes[] = {{4000, 3000}, {6000, 5000}};

// A linear float scene with a wide range: smooth light, hard-edged bright
// windows and fine texture.
float sceneValue(int32_t x, int32_t y, int32_t w, int32_t h) {
    // Light falls from 1 at the left edge to exp(-3), about 0.05, at the right, and is scaled from
    // 0.5 at the top to 1 at the bottom.
    float light = expf(-3.0f * float(x) / float(w)) * (0.5f + 0.5f * float(y) / float(h));
    // The windows are the cells where x / 400 leaves 1 mod 3 and y / 300 is odd, e.g. x in
    // 400..799 and y in 300..599; they take the flat value 40 and so have hard edges.
    bool window = ((x / 400) % 3 == 1) && ((y / 300) % 2 == 1);
    // The texture factor stays between 0.8 and 1.2.
    float texture = 1.0f + 0.2f * sinf(0.37f * float(x)) * cosf(0.23f * float(y));
    // The 1e-4 keeps every value above zero, which the logf in StagePlanes relies on.
    return (window ? 40.0f : light) * texture + 1e-4f;
}

// A context with a whole image analysed, block by block of 64 rows.
EngineContext* analysedContext(Size s) {
    InitParams init = {1, 0, 0, s.w, s.h, 0, allocateBlock, releaseBlock};
    EngineContext* ctx = nullptr;
    if (VrkInitialise(&ctx, init) != VRK_OK) return nullptr;
    ImageDesc image = {s.w, s.h, VRK_MODEL_RGB, 1, VRK_EXTRA_NONE, 0, VRK_RESERVED6,
                       VRK_SAMPLE_F32, VRK_TRANSFER_LINEAR};
    AnalysisDesc desc = {image, 100000, 4, 4};
    // The context is closed on failure so that no half-built context is left behind; BM_Process
    // skips on nullptr.
    if (VrkDRC_PreAnalyze(ctx, desc) != VRK_OK) {
        VrkClose(ctx);
        return nullptr;
    }
    const int32_t rows = 64;
    // One block buffer is reused for every strip, holding three floats per pixel.
    std::vector<float> block(size_t(s.w) * rows * 3);
    for (int32_t y0 = 0; y0 < s.h; y0 += rows) {
        // The last strip is shorter: 3000 rows give 46 full strips and one of 56 rows, and 5000
        // rows give 78 and one of 8.
        int32_t count = s.h - y0 < rows ? s.h - y0 : rows;
        for (int32_t y = 0; y < count; ++y)
            for (int32_t x = 0; x < s.w; ++x) {
                float v = sceneValue(x, y0 + y, s.w, s.h);
                float* p = &block[(size_t(y) * s.w + x) * 3];
                // The channels are scaled 0.8, 1 and 0.6, so the scene is not grey.
                p[0] = v * 0.8f;
                p[1] = v;
                p[2] = v * 0.6f;
            }
        // s.w * 12 is the byte length of one block row: three 4-byte floats per pixel, 48000 bytes
        // at width 4000.
        BlockDesc b = {s.w, count, s.w * 12, 0, 0, 0, 0, y0, 0, block.data(), nullptr, nullptr, 0};
        VrkDRC_AnalyzeBlock(ctx, b);
    }
    return ctx;
}

void setRate(benchmark::State& state, double pixels) {
    // With kIsIterationInvariantRate, the value is multiplied by the iteration count and divided
    // by the elapsed time, giving megapixels per second.
    state.counters["MP/s"] =
        benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// range(0): index into kSizes; range(1): the edgeAware switch.
void BM_Process(benchmark::State& state) {
    const Size s = kSizes[state.range(0)];
    EngineContext* ctx = analysedContext(s);
    if (!ctx) {
        state.SkipWithError("no context");
        return;
    }
    DrcParams params;
    VrkDRC_DefaultParameters(&params, VRK_PARAMS_DEFAULT);
    // A value of 0 selects the basic process and 1 the edge-aware variant.
    params.edgeAware = int32_t(state.range(1));
    // Once untimed, so that the first touch of the work planes is not counted.
    VrkDRC_Process(ctx, params);
    for (auto _ : state) benchmark::DoNotOptimize(VrkDRC_Process(ctx, params));
    setRate(state, double(s.w) * s.h);
    VrkClose(ctx);
}
// ArgsProduct gives four runs: each size with the switch both off and on.
BENCHMARK(BM_Process)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"size", "edgeAware"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The variant's passes on a 12-megapixel plane of their own.
struct StagePlanes {
    uint32_t w = 4000, h = 3000;
    std::vector<float> values, weights, buffer;
    PlaneDesc plane, weightPlane, rowBuffer;
    ParamTable table;

    StagePlanes() {
        // The stride is rounded up to a multiple of 16 floats: 4000 stays 4000, while a width of
        // 4001 would get 4016.
        uint32_t stride = 16 * ((w + 15) / 16);
        values.resize(size_t(stride) * h);
        weights.resize(size_t(stride) * h);
        buffer.resize(32 * size_t(w));
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                values[size_t(y) * stride + x] = logf(sceneValue(int32_t(x), int32_t(y), w, h));
        plane = {w, h, 1, stride, values.data()};
        weightPlane = {w, h, 1, stride, weights.data()};
        rowBuffer = {uint32_t(buffer.size()), 1, 1, uint32_t(buffer.size()), buffer.data()};
        setDefaultParamTable(table);
        table.dynamicRange.value = 100000;
        // Weights are computed once here, so the row, column and multi-scale stages find filled
        // weights even when run alone.
        computeEdgeWeights(plane, weightPlane, rowBuffer, table, 1.5f);
    }
};

enum Stage { kWeights, kRowPass, kColumnPass, kMultiScale };

void runStage(StagePlanes& p, int stage) {
    switch (stage) {
        case kWeights:
            computeEdgeWeights(p.plane, p.weightPlane, p.rowBuffer, p.table, 1.5f);
            break;
        case kRowPass:
            edgeAwareSmoothRows(p.plane, p.weightPlane, p.rowBuffer, 0.9f);
            break;
        case kColumnPass:
            // The column pass takes raw pointers, so the row step is given in bytes: stride * 4 is
            // 16000 here.
            edgeAwareSmoothColumns(p.plane.data, p.weightPlane.data, p.w, p.h, p.plane.stride * 4,
                                   p.rowBuffer.data, 0.9f);
            break;
        default:
            smoothEdgeAwareMultiScale(p.plane, p.weightPlane, p.rowBuffer, 0.075f);
    }
}

// range(0): weights, row pass, column pass, multi-scale smoothing.
void BM_Stage(benchmark::State& state) {
    StagePlanes p;
    // The planes are built outside the timed loop, so only the stage itself is timed.
    for (auto _ : state) runStage(p, int(state.range(0)));
    setRate(state, double(p.w) * p.h);
}
// DenseRange registers stages 0 through 3, one run each.
BENCHMARK(BM_Stage)
    ->DenseRange(kWeights, kMultiScale)
    ->ArgName("stage")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
