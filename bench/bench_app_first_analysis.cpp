// The first picture a new window opens, 6000 x 5000 pasted: its analysis is the first
// use of the engine's work memory. "Busy" pastes as soon as the window is shown,
// "Idle" after the window has touched that memory while waiting. Each iteration
// builds a window of its own, whose engine memory is freshly mapped (blocks this
// large are mapped and unmapped by malloc one by one).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

#include "app_bench_setup.h"
#include "imageviewer.h"

namespace {
constexpr int Width = 6000;
constexpr int Height = 5000;

void putPictureOnClipboard() {
    QImage picture(Width, Height, QImage::Format_RGB32);
    for (int y = 0; y < Height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < Width; ++x) row[x] = qRgb(255 * x / Width, 255 * y / Height, (x ^ y) & 255);
    }
    QGuiApplication::clipboard()->setImage(picture);
}

void FirstPicture(benchmark::State& state) {
    const bool idle = state.range(0) != 0;
    for (auto _ : state) {
        auto viewer = std::make_unique<ImageViewer>();
        viewer->show();
        QCoreApplication::processEvents();
        if (idle) {
            QElapsedTimer waited;
            waited.start();
            while (!viewer->engineMemoryPrepared() && waited.elapsed() < 60000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        const auto start = std::chrono::steady_clock::now();
        const bool opened = viewer->pasteFromClipboard();
        const auto end = std::chrono::steady_clock::now();
        if (!opened) {
            state.SkipWithError("the picture could not be pasted");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
}  // namespace

int main(int argc, char** argv) {
    // Fresh memory, as a program's first picture finds it.
    AppBenchSetup setup(argc, argv, AppBenchSetup::Fresh);
    putPictureOnClipboard();

    for (int idle : {0, 1})
        benchmark::RegisterBenchmark(idle ? "FirstPicture/Idle" : "FirstPicture/Busy", FirstPicture)
            ->Arg(idle)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
