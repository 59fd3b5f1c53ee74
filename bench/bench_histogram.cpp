// The output histogram against the render it follows, both at 6000 x 5000: the
// histogram of each slider step should cost at most a quarter of the render.
// HistogramPerRender times the two in turn in each iteration, so the ratio holds
// however busy the machine is.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>

#include <FreeImage.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "tarnwick.h"
#include "zelfifimg.h"

namespace {
constexpr int Width = 6000;
constexpr int Height = 5000;
// The blending value passed to every render.
constexpr int32_t Blend = 80;

void* benchAllocate(uint32_t size) { return std::malloc(size); }
void benchFree(void* block) { std::free(block); }

// Shadows on the left, highlights on the right, texture everywhere.
QRgb sceneColour(int x, int y) {
    // The level runs from 0 to 254 across the width, because x never reaches Width.
    const int level = 255 * x / Width;
    // The texture ranges from -16 to 15.
    const int texture = ((x ^ y) & 31) - 16;
    auto clamp = [](int v) { return std::min(255, std::max(0, v)); };
    // Squaring darkens the red shadows: level 128 gives 64. The clamp keeps every channel within
    // 0..255.
    return qRgb(clamp(level * level / 255 + texture), clamp(level + texture), clamp(255 * y / Height + texture));
}

// An analysed 8-bit picture, its output document and the engine that renders it.
struct Scene {
    std::unique_ptr<ZELFIFIMG> input;
    std::unique_ptr<ZELFIFIMG> output;
    EngineContext* engine = nullptr;
    float toneTable[256];

    bool build() {
        QImage picture(Width, Height, QImage::Format_RGB32);
        for (int y = 0; y < Height; ++y) {
            auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
            for (int x = 0; x < Width; ++x) row[x] = sceneColour(x, y);
        }
        input = std::make_unique<ZELFIFIMG>(picture);
        // A null bitmap means the document could not be built, so build fails and main returns 1.
        if (!input->getBitmap()) return false;
        output = std::make_unique<ZELFIFIMG>(input.get());
        if (!output->getBitmap()) return false;
        const InitParams start = {1, 0, 0, Width, Height, 0, benchAllocate, benchFree};
        if (VrkInitialise(&engine, start) != VRK_OK) return false;
        DrcParams params;
        VrkDRC_DefaultParameters(&params, VRK_PARAMS_DEFAULT);
        // The picture is analysed once, before any render.
        input->analyse(engine, params, 3300);
        // The tone table is an identity ramp: entry 0 maps to 0 and entry 255 to 1.
        for (int i = 0; i < 256; ++i) toneTable[i] = float(i) / 255.0f;
        // One render here means the output holds rendered pixels before Histogram runs on its own.
        render();
        return true;
    }
    void render() { output->render(input.get(), engine, Blend, toneTable); }
    ~Scene() {
        // The engine is closed only if VrkInitialise set it.
        if (engine) VrkClose(engine);
    }
};

// A global, because the benchmark functions receive only their State.
std::unique_ptr<Scene> scene;

void Render(benchmark::State& state) {
    for (auto _ : state) scene->render();
}

void Histogram(benchmark::State& state) {
    for (auto _ : state) scene->output->computeHistogramBins();
}

void HistogramPerRender(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    double renderSeconds = 0, histogramSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        scene->render();
        const auto t1 = Clock::now();
        scene->output->computeHistogramBins();
        const auto t2 = Clock::now();
        renderSeconds += std::chrono::duration<double>(t1 - t0).count();
        histogramSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    // The ratio uses the summed times, so it equals the ratio of the per-iteration averages.
    const double n = double(state.iterations());
    state.counters["render_ms"] = 1e3 * renderSeconds / n;
    state.counters["histogram_ms"] = 1e3 * histogramSeconds / n;
    // For example, 20 ms of histogram against 100 ms of render gives 0.2, within the quarter the
    // header asks for.
    state.counters["histogram/render"] = histogramSeconds / renderSeconds;
}
}  // namespace

int main(int argc, char** argv) {
    // The platform is chosen when QApplication is constructed, so the variable has to be set
    // first.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // An empty handler silences Qt's diagnostics on the output.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    FreeImage_Initialise(FALSE);
    scene = std::make_unique<Scene>();
    // FreeImage is initialised before the documents are built.
    if (!scene->build()) return 1;

    benchmark::RegisterBenchmark("Render/30MP", Render)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Histogram/30MP", Histogram)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("HistogramPerRender/30MP", HistogramPerRender)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The scene is released before FreeImage_DeInitialise, so its documents are freed while the
    // library is still set up.
    scene.reset();
    FreeImage_DeInitialise();
    return 0;
}
