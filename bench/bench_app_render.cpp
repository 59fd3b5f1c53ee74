// One step of the Blending slider with a 6000 x 5000 picture open: render, the view's
// paint and the output histogram, measured from the value change until the event loop is
// idle, with the picture fitted to the window and zoomed in as far as it goes. The view's
// own share is measured apart: a new output shown and painted, nothing else.
// The 8-bit picture is pasted; the float one is read from an EXR file written first.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QImage>
#include <QSettings>
#include <QSlider>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <FreeImage.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "app_bench_setup.h"
#include "drcwidget.h"
#include "imageviewer.h"
#include "memorypolicy.h"

namespace {
constexpr int Width = 6000;
constexpr int Height = 5000;

std::unique_ptr<ImageViewer> viewer;
QTemporaryDir* folder = nullptr;
int openKind = -1;

// Deep shadows on the left, highlights on the right, some texture everywhere: level in 0..1.
float sceneLevel(int x, int y, int c) {
    const float level = float(x) / Width;
    const float texture = float(((x ^ y) & 31) - 16) / 255.0f;
    const float channel[3] = {level * level, level, float(y) / Height};
    return std::min(1.0f, std::max(0.0f, channel[c] + texture));
}

bool pasteBytePicture() {
    QImage picture(Width, Height, QImage::Format_RGB32);
    for (int y = 0; y < Height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < Width; ++x)
            row[x] = qRgb(int(255 * sceneLevel(x, y, 0)), int(255 * sceneLevel(x, y, 1)),
                          int(255 * sceneLevel(x, y, 2)));
    }
    QGuiApplication::clipboard()->setImage(picture);
    return viewer->pasteFromClipboard();
}

bool loadFloatPicture() {
    const QString path = folder->filePath("scene.exr");
    if (!QFile::exists(path)) {
        FIBITMAP* bitmap = FreeImage_AllocateT(FIT_RGBF, Width, Height);
        if (!bitmap)
            return false;
        for (int y = 0; y < Height; ++y) {
            auto* row = reinterpret_cast<FIRGBF*>(FreeImage_GetScanLine(bitmap, y));
            for (int x = 0; x < Width; ++x) {
                // A range of about 1:10000 between the darkest and brightest parts.
                row[x].red = 1e-4f + 4.0f * sceneLevel(x, y, 0) * sceneLevel(x, y, 0);
                row[x].green = 1e-4f + 4.0f * sceneLevel(x, y, 1) * sceneLevel(x, y, 1);
                row[x].blue = 1e-4f + 4.0f * sceneLevel(x, y, 2) * sceneLevel(x, y, 2);
            }
        }
        const bool saved = FreeImage_Save(FIF_EXR, bitmap, QFile::encodeName(path).constData(), 0);
        FreeImage_Unload(bitmap);
        if (!saved)
            return false;
    }
    return viewer->loadFile(path);
}

bool open(int kind) {
    if (kind == openKind)
        return true;
    openKind = -1;
    if (!(kind == 0 ? pasteBytePicture() : loadFloatPicture()))
        return false;
    viewer->findChild<DRCWidget*>()->setTonemapOnOff(true);
    QCoreApplication::processEvents();
    openKind = kind;
    return true;
}

// Fitted (0), or actual size and then zoomed in to the limit (1); the window is
// painted before the timing starts.
void setZoom(int zoomed) {
    if (zoomed) {
        viewer->normalSize();
        while (viewer->viewScale() < 3.0)
            viewer->zoomIn();
    } else {
        viewer->fitToWindow();
    }
    QCoreApplication::processEvents();
}

bool prepare(benchmark::State& state) {
    if (!open(int(state.range(0)))) {
        state.SkipWithError("the picture could not be opened");
        return false;
    }
    setZoom(int(state.range(1)));
    return true;
}

void countPixels(benchmark::State& state) {
    state.counters["Mpixel/s"] = benchmark::Counter(double(state.iterations()) * Width * Height / 1e6,
                                                    benchmark::Counter::kIsRate);
}

// Arguments: 0 for the 8-bit picture, 1 for the float picture; the zoom of setZoom.
void BlendingSliderStep(benchmark::State& state) {
    if (!prepare(state))
        return;
    QSlider* blend = viewer->findChild<DRCWidget*>()->slider(1);
    int value = blend->value();
    for (auto _ : state) {
        value = value == 80 ? 79 : 80;
        blend->setValue(value);
        QCoreApplication::processEvents();
    }
    countPixels(state);
}

void ViewStep(benchmark::State& state) {
    if (!prepare(state))
        return;
    for (auto _ : state) {
        viewer->displayImageOut();
        QCoreApplication::processEvents();
    }
    countPixels(state);
}
}  // namespace

int main(int argc, char** argv) {
    AppBenchSetup setup(argc, argv);
    folder = &setup.folder;

    viewer = std::make_unique<ImageViewer>();
    viewer->resize(1200, 900);
    viewer->show();

    // The picture is opened once for all benchmarks of its kind.
    using Step = void (*)(benchmark::State&);
    for (int kind : {0, 1})
        for (auto [name, step] : {std::pair<const char*, Step>{"BlendingSliderStep/", BlendingSliderStep},
                                  std::pair<const char*, Step>{"ViewStep/", ViewStep}})
            for (int zoomed : {0, 1})
                benchmark::RegisterBenchmark((std::string(name) + (kind == 0 ? "8bit" : "float") +
                                              (zoomed ? "/zoomed" : "/fitted"))
                                                 .c_str(),
                                             step)
                    ->Args({kind, zoomed})
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    viewer.reset();
    return 0;
}
