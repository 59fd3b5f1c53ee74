// Analysis plus processing, and each processing stage on its own, for 8-bit
// (RGBX8) and float (RGBF) input at 1, 4, 12 and 30 megapixels, one core.
// Reports megapixels per second ("MP/s").
//
//   cmake --build build --target bench_process
//   ./build/bench/bench_process --benchmark_filter=Whole
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "context.h"
#include "detail.h"
#include "gain_map.h"
#include "pipeline.h"
#include "pyramid.h"
#include "resample.h"
#include "tarnwick.h"

namespace {

struct Size { int32_t w, h; };
// 1, 4, 12 and 30 MP at the 6 : 5 shape of the largest.
Size sizeOf(int64_t megapixels) {
    switch (megapixels) {
        case 1: return {1096, 913};
        case 4: return {2192, 1826};
        case 12: return {3796, 3162};
        default: return {6000, 5000};
    }
}

void* allocateBlock(uint32_t n) { return malloc(n); }
void releaseBlock(void* p) { free(p); }

// A photograph-like test image: smooth gradients, a bright window, noise.
template <class T>
std::vector<T> makeImage(int32_t w, int32_t h, int channels, float scale) {
    std::vector<T> px(size_t(w) * h * channels);
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> noise(0.9f, 1.1f);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            float base = 0.02f + 0.3f * float(x) / float(w) * float(y) / float(h);
            if (x > w / 3 && x < w / 2 && y > h / 4 && y < h / 2) base = 0.95f;
            for (int c = 0; c < 3; ++c) {
                float v = base * noise(gen);
                if (v > 1.0f) v = 1.0f;
                px[(size_t(y) * w + x) * channels + c] = T(v * scale);
            }
        }
    return px;
}

struct Fixture {
    EngineContext* ctx = nullptr;
    std::vector<uint8_t> bytes;
    std::vector<float> floats;
    BlockDesc block;
    DrcParams params;
    int32_t w, h;

    Fixture(int32_t format, Size s) : w(s.w), h(s.h) {
        InitParams init = {1, 0, 0, 6000, 5000, 0, allocateBlock, releaseBlock};
        VrkInitialise(&ctx, init);
        VrkDRC_DefaultParameters(&params, 1);
        memset(&block, 0, sizeof block);
        block.width = w;
        block.height = h;
        AnalysisDesc a;
        memset(&a, 0, sizeof a);
        a.image.width = w;
        a.image.height = h;
        a.image.reserved6 = 2;
        a.image.transfer = VRK_TRANSFER_LINEAR;
        a.gridColumns = a.gridRows = 4;
        if (format == VRK_FMT_RGBX8) {
            bytes = makeImage<uint8_t>(w, h, 4, 255.0f);
            block.stride0 = w * 4;
            block.plane0 = bytes.data();
            a.image.colorModel = VRK_MODEL_RGBX;
            a.image.interleaved = 1;
            a.image.extraPosition = 2;
            a.image.sampleType = VRK_SAMPLE_U8;
            a.dynamicRange = 3300;
        } else {
            floats = makeImage<float>(w, h, 3, 1.0f);
            block.stride0 = w * 12;
            block.plane0 = floats.data();
            a.image.colorModel = VRK_MODEL_RGB;
            a.image.interleaved = 1;
            a.image.sampleType = VRK_SAMPLE_F32;
            a.dynamicRange = 50000;
        }
        VrkDRC_PreAnalyze(ctx, a);
        VrkDRC_AnalyzeBlock(ctx, block);
        VrkDRC_PostAnalyze(ctx, &params, a.dynamicRange);
        // Touch every work plane once, so no figure includes first-use page
        // faults of the work memory.
        VrkDRC_Process(ctx, params);
    }
    ~Fixture() { VrkClose(ctx); }
};

void reportRate(benchmark::State& state, int32_t w, int32_t h) {
    state.counters["MP/s"] = benchmark::Counter(double(w) * h * 1e-6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void Whole(benchmark::State& state, int32_t format) {
    Fixture f(format, sizeOf(state.range(0)));
    for (auto _ : state) {
        VrkDRC_AnalyzeBlock(f.ctx, f.block);
        benchmark::DoNotOptimize(VrkDRC_Process(f.ctx, f.params));
    }
    reportRate(state, f.w, f.h);
}

void Analysis(benchmark::State& state, int32_t format) {
    Fixture f(format, sizeOf(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(VrkDRC_AnalyzeBlock(f.ctx, f.block));
    reportRate(state, f.w, f.h);
}

// The stages from here on work on the planes that the fixture's processing
// left (parameters converted); their cost does not depend on the input format.
void DetailPlane(benchmark::State& state) {
    Fixture f(VRK_FMT_RGBF, sizeOf(state.range(0)));
    EngineContext& c = *f.ctx;
    for (auto _ : state)
        benchmark::DoNotOptimize(computeDetailPlaneBasic(c.analysisPlane, c.gainPlane,
                                                         c.deviationPlane, c.rowBuffer,
                                                         c.paramTable));
    reportRate(state, f.w, f.h);
}

void QuarterPlanes(benchmark::State& state) {
    Fixture f(VRK_FMT_RGBF, sizeOf(state.range(0)));
    EngineContext& c = *f.ctx;
    for (auto _ : state)
        buildQuarterPlanes(c.gainPlane, c.blackLevelPlane, c.whiteLevelPlane, c.rowBuffer, 1.0f);
    reportRate(state, f.w, f.h);
}

void PyramidPasses(benchmark::State& state) {
    Fixture f(VRK_FMT_RGBF, sizeOf(state.range(0)));
    EngineContext& c = *f.ctx;
    for (auto _ : state) {
        runMinPyramidPass(c.blackLevelPlane, c.paramTable, c.pyramidScratch.data, c.rowBuffer.data);
        runTwoPhasePyramidPass(c.whiteLevelPlane, c.paramTable, c.pyramidScratch.data,
                               c.rowBuffer.data);
    }
    reportRate(state, f.w, f.h);
}

void GainMap(benchmark::State& state) {
    Fixture f(VRK_FMT_RGBF, sizeOf(state.range(0)));
    EngineContext& c = *f.ctx;
    // The gain map's inputs as the pipeline leaves them: the clamped detail
    // plane (kept aside, since the gain map works in place) and the level
    // planes with the pass results.
    const float level = computeDetailPlaneBasic(c.analysisPlane, c.gainPlane, c.deviationPlane,
                                                c.rowBuffer, c.paramTable);
    std::vector<float> clamped(size_t(c.gainPlane.stride) * c.gainPlane.height);
    for (uint32_t y = 0; y < c.gainPlane.height; ++y) {
        float* row = clamped.data() + size_t(y) * c.gainPlane.stride;
        memcpy(row, c.gainPlane.data + size_t(y) * c.gainPlane.stride, c.gainPlane.width * 4);
        subtractClampRow(row, c.gainPlane.width, level);
    }
    runProcessPipeline(c.gainPlane, c.analysisPlane, c.blackLevelPlane, c.whiteLevelPlane,
                       c.scratchPlane, c.pyramidScratch, c.rowBuffer, c.paramTable, 0, level);
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(c.gainPlane.data, clamped.data(), clamped.size() * 4);
        state.ResumeTiming();
        computeGainMapFull(c.gainPlane, c.analysisPlane, c.rowBuffer.data, c.blackLevelPlane,
                           c.whiteLevelPlane, c.paramTable, 0);
    }
    reportRate(state, f.w, f.h);
}

// The four-wide detail kernel on one row where S spreads across the boost
// range (0.5 to 1.5), so most blocks take exp and pow; the range argument is
// the row's length.
void DetailKernelBoosted(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    std::vector<float> l(n), d(n), s(n), g(n);
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> ld(-6.0f, 1.0f), sd(0.5f, 1.5f), dd(-1.0f, 1.0f);
    for (uint32_t i = 0; i < n; ++i) {
        l[i] = ld(gen);
        s[i] = sd(gen);
        d[i] = dd(gen) * s[i];
    }
    for (auto _ : state) {
        detailRowKernel(l.data(), d.data(), s.data(), g.data(), n);
        benchmark::DoNotOptimize(g.data());
    }
    state.counters["ns/sample"] = benchmark::Counter(
        double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int mp : {1, 4, 12, 30}) b->Arg(mp);
    b->Unit(benchmark::kMillisecond)->ArgName("MP")->UseRealTime();
}

BENCHMARK_CAPTURE(Whole, rgbx8, int32_t(VRK_FMT_RGBX8))->Apply(sizes);
BENCHMARK_CAPTURE(Whole, rgbf, int32_t(VRK_FMT_RGBF))->Apply(sizes);
BENCHMARK_CAPTURE(Analysis, rgbx8, int32_t(VRK_FMT_RGBX8))->Apply(sizes);
BENCHMARK_CAPTURE(Analysis, rgbf, int32_t(VRK_FMT_RGBF))->Apply(sizes);
BENCHMARK(DetailPlane)->Apply(sizes);
BENCHMARK(QuarterPlanes)->Apply(sizes);
BENCHMARK(PyramidPasses)->Apply(sizes);
BENCHMARK(GainMap)->Apply(sizes);
BENCHMARK(DetailKernelBoosted)->Arg(4096);

}  // namespace

namespace {

// One row of the per-pixel formula in cache (4096 samples, the levels and
// detail drawn from the ranges a 50000 : 1 image gives): the arithmetic
// alone, without the expansions and the memory traffic of the plane.
void GainRow(benchmark::State& state) {
    const uint32_t n = 4096;
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> xs(-9.0f, -0.5f), ys(-4.0f, 0.2f), ds(-4.0f, 0.0f),
        ls(-10.8f, 0.0f);
    std::vector<float> X(n), Y(n), D(n), L(n), G(n);
    for (uint32_t i = 0; i < n; ++i) {
        X[i] = xs(gen);
        Y[i] = ys(gen);
        D[i] = ds(gen);
        L[i] = ls(gen);
    }
    PlaneDesc gain{}, lum{};
    gain.width = lum.width = n;
    gain.height = lum.height = 1;
    gain.channels = lum.channels = 1;
    gain.stride = lum.stride = n;
    gain.data = G.data();
    lum.data = L.data();
    const float R = 12.5f, V = -10.8f;
    for (auto _ : state) {
        memcpy(G.data(), D.data(), n * sizeof(float));
        computeGainRow(X.data(), Y.data(), gain, lum, 0, n, R, 0, V);
        benchmark::ClobberMemory();
    }
    state.counters["ns/px"] = benchmark::Counter(double(n) * 1e-9,
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

BENCHMARK(GainRow);

}  // namespace
