// Opening a 6000 x 5000 picture (8-bit JPEG, float EXR), in one run:
//   DecodeAlone:    FreeImage's load and the conversion in this process, with
//                   fresh memory each time as a new decoder process has it;
//   ThroughDecoder: the same file through the decoder program (start, decode,
//                   pixels handed back into the reused store);
//   DecoderStart, HandBack: the two parts of the decoder's overhead alone;
//   OpenSteps:      the steps of the open one by one, as counters in seconds;
//   WholeOpen:      ImageViewer::loadFile on an offscreen window.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <FreeImage.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unistd.h>

#include "app_bench_setup.h"
#include "decoderprocess.h"
#include "histogramwidget.h"
#include "imageviewer.h"
#include "memorypolicy.h"
#include "picturedecoder.h"
#include "pixelstore.h"
#include "zelfifimg.h"
#include "zelimagedetailswidget.h"

namespace {
constexpr int Width = 6000;
constexpr int Height = 5000;

QTemporaryDir* folder = nullptr;
std::unique_ptr<ImageViewer> viewer;

// Deep shadows on the left, highlights on the right, some texture everywhere: level in 0..1.
float sceneLevel(int x, int y, int c) {
    const float level = float(x) / Width;
    const float texture = float(((x ^ y) & 31) - 16) / 255.0f;
    const float channel[3] = {level * level, level, float(y) / Height};
    return std::min(1.0f, std::max(0.0f, channel[c] + texture));
}

// Argument 0: the 8-bit JPEG, 1: the float EXR; written on first use.
QByteArray pictureFile(int kind) {
    const QString path = folder->filePath(kind == 0 ? "scene.jpg" : "scene.exr");
    const QByteArray name = QFile::encodeName(path);
    if (QFile::exists(path)) return name;
    FIBITMAP* bitmap = kind == 0 ? FreeImage_Allocate(Width, Height, 24) : FreeImage_AllocateT(FIT_RGBF, Width, Height);
    for (int y = 0; y < Height; ++y) {
        BYTE* row = FreeImage_GetScanLine(bitmap, y);
        for (int x = 0; x < Width; ++x) {
            if (kind == 0) {
                row[3 * x + FI_RGBA_RED] = BYTE(255 * sceneLevel(x, y, 0));
                row[3 * x + FI_RGBA_GREEN] = BYTE(255 * sceneLevel(x, y, 1));
                row[3 * x + FI_RGBA_BLUE] = BYTE(255 * sceneLevel(x, y, 2));
            } else {
                // A range of about 1:10000 between the darkest and brightest parts.
                auto* pixel = reinterpret_cast<FIRGBF*>(row) + x;
                pixel->red = 1e-4f + 4.0f * sceneLevel(x, y, 0) * sceneLevel(x, y, 0);
                pixel->green = 1e-4f + 4.0f * sceneLevel(x, y, 1) * sceneLevel(x, y, 1);
                pixel->blue = 1e-4f + 4.0f * sceneLevel(x, y, 2) * sceneLevel(x, y, 2);
            }
        }
    }
    const bool saved = FreeImage_Save(kind == 0 ? FIF_JPEG : FIF_EXR, bitmap, name.constData(),
                                      kind == 0 ? JPEG_QUALITYGOOD : EXR_FLOAT | EXR_PIZ);
    FreeImage_Unload(bitmap);
    return saved ? name : QByteArray();
}

class DiscardingSink : public DecodeSink {
public:
    void diagnostic(const std::string&) override {}
    void tag(const TagRecord&) override {}
    bool pixels(size_t, const void*, size_t count) override {
        bytes += count;
        return true;
    }
    size_t bytes = 0;
};

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void DecodeAlone(benchmark::State& state) {
    const QByteArray file = pictureFile(int(state.range(0)));
    // glibc's default: a new mapping for every picture-sized block, as a fresh process has.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    for (auto _ : state) {
        DiscardingSink sink;
        if (decodePicture(file.constData(), sink).outcome != DecodeOutcome::Loaded)
            state.SkipWithError("the picture could not be decoded");
    }
    keepPictureMemoryForReuse();
}

bool decodedThroughDecoder(const QByteArray& file, int storeFd) {
    return DecoderProcess::decode(file, storeFd).outcome == DecoderProcess::Reply::Outcome::Completed;
}

void ThroughDecoder(benchmark::State& state) {
    const QByteArray file = pictureFile(int(state.range(0)));
    PixelStore::Lease store = PixelStore::acquire();
    // The program reuses its store: after the first picture its pages exist.
    if (store) DecoderProcess::decode(file, store->fd());
    for (auto _ : state) {
        if (!store || !decodedThroughDecoder(file, store->fd()))
            state.SkipWithError("the decoder did not deliver");
    }
}

// The two parts of the decoder's overhead on their own: starting it (a 3 x 3
// picture through it) and handing the pixels back (the rows written into the
// store from a band buffer, as the decoder does).
void DecoderStart(benchmark::State& state) {
    const QByteArray file = QFile::encodeName(folder->filePath("tiny.png"));
    FIBITMAP* tiny = FreeImage_Allocate(3, 3, 24);
    FreeImage_Save(FIF_PNG, tiny, file.constData(), 0);
    FreeImage_Unload(tiny);
    PixelStore::Lease store = PixelStore::acquire();
    for (auto _ : state) {
        if (!store || !decodedThroughDecoder(file, store->fd()))
            state.SkipWithError("the decoder did not deliver");
    }
}

void HandBack(benchmark::State& state) {
    const size_t bytes = size_t(Width) * Height * (state.range(0) == 0 ? 4 : 12);
    PixelStore::Lease store = PixelStore::acquire();
    std::vector<char> band(size_t(1) << 20, 7);
    for (auto _ : state) {
        for (size_t at = 0; store && at < bytes; at += band.size())
            if (pwrite(store->fd(), band.data(), std::min(band.size(), bytes - at), off_t(at)) <= 0)
                state.SkipWithError("the store refused the rows");
    }
}

// The steps processNewImage takes, each timed on its own.
void OpenSteps(benchmark::State& state) {
    const QByteArray file = pictureFile(int(state.range(0)));
    const QString path = QFile::decodeName(file);
    EngineContext* engine = nullptr;
    const InitParams start = {1, 0, 0, MaxImageWidth, MaxImageHeight, 0,
                              [](uint32_t size) { return std::malloc(size); }, [](void* block) { std::free(block); }};
    if (VrkInitialise(&engine, start) != VRK_OK) {
        state.SkipWithError("no engine");
        return;
    }
    DrcParams params;
    VrkDRC_DefaultParameters(&params, VRK_PARAMS_DEFAULT);
    float toneTable[256];
    for (int i = 0; i < 256; ++i) toneTable[i] = float(i) / 255.0f;
    HistogramWidget histogram(nullptr, true);
    ZELImageDetailsWidget details(nullptr);
    // Each step's seconds, summed over the pictures.
    enum { Load, Output, Histogram, Details, Analysis, Render, View, Steps };
    double spent[Steps] = {};
    auto open = [&]() {
        auto t = std::chrono::steady_clock::now();
        auto lap = [&t, &spent](int step) {
            spent[step] += seconds(t);
            t = std::chrono::steady_clock::now();
        };
        ZELFIFIMG input(path);
        lap(Load);
        if (!input.getBitmap()) return false;
        ZELFIFIMG result(&input);
        lap(Output);
        histogram.CalcHistogram(&input);
        lap(Histogram);
        details.showImage(&input);
        lap(Details);
        const int32_t range = input.isHDR() ? int32_t(input.estimateSNR()) : 3300;
        input.analyse(engine, params, range);
        lap(Analysis);
        result.render(&input, engine, 0, toneTable);
        lap(Render);
        const QPixmap pixmap = result.toPixmap();
        benchmark::DoNotOptimize(pixmap.cacheKey());
        lap(View);
        return true;
    };
    // Timed from the second picture on, as the program's stores and heap are then warm.
    open();
    std::fill(spent, spent + Steps, 0.0);
    for (auto _ : state) {
        if (!open()) state.SkipWithError("the picture could not be opened");
    }
    VrkClose(engine);
    const double n = double(std::max<benchmark::IterationCount>(1, state.iterations()));
    const char* names[Steps] = {"load_s", "output_s", "histogram_s", "details_s", "analysis_s", "render_s", "view_s"};
    for (int step = 0; step < Steps; ++step) state.counters[names[step]] = spent[step] / n;
}

void WholeOpen(benchmark::State& state) {
    const QString path = QFile::decodeName(pictureFile(int(state.range(0))));
    viewer->loadFile(path);
    for (auto _ : state) {
        if (!viewer->loadFile(path)) state.SkipWithError("the picture could not be opened");
        QCoreApplication::processEvents();
    }
    viewer->closeFile();
}

void registerBoth(const char* name, void (*run)(benchmark::State&)) {
    for (int kind : {0, 1})
        benchmark::RegisterBenchmark((std::string(name) + (kind == 0 ? "/jpeg8" : "/exrfloat")).c_str(), run)
            ->Arg(kind)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
}
}  // namespace

int main(int argc, char** argv) {
    AppBenchSetup setup(argc, argv);
    folder = &setup.folder;
    installImageLibraryMessageFilter();
    viewer = std::make_unique<ImageViewer>();
    viewer->resize(1200, 900);
    viewer->show();

    registerBoth("DecodeAlone", DecodeAlone);
    registerBoth("ThroughDecoder", ThroughDecoder);
    benchmark::RegisterBenchmark("DecoderStart", DecoderStart)->Unit(benchmark::kMillisecond)->UseRealTime();
    registerBoth("HandBack", HandBack);
    registerBoth("OpenSteps", OpenSteps);
    registerBoth("WholeOpen", WholeOpen);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    viewer.reset();
    return 0;
}
