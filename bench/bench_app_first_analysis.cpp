// The first picture a new window opens, 6000 x 5000, in a window built for each
// iteration, whose engine memory is freshly mapped (blocks this large are mapped and
// unmapped by malloc one by one), as a new program finds it:
//   FirstPicture: pasted, so the analysis is all there is to time;
//   FirstOpen:    a JPEG through loadFile, decoder included, as the command line opens it.
// "Busy" starts as soon as the window is shown, "Idle" after the window has waited
// IdleMs for the user.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>

#include <chrono>
#include <functional>
#include <memory>

#include "app_bench_setup.h"
#include "imageviewer.h"

namespace {
constexpr int Width = 6000;
constexpr int Height = 5000;
constexpr int IdleMs = 5000;

QString jpegPath;

QImage scene() {
    QImage picture(Width, Height, QImage::Format_RGB32);
    for (int y = 0; y < Height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < Width; ++x) row[x] = qRgb(255 * x / Width, 255 * y / Height, (x ^ y) & 255);
    }
    return picture;
}

// Times open() on a new window, shown and, for an idle one, left waiting first.
void timeFirst(benchmark::State& state, const std::function<bool(ImageViewer&)>& open) {
    const bool idle = state.range(0) != 0;
    for (auto _ : state) {
        auto viewer = std::make_unique<ImageViewer>();
        viewer->show();
        QCoreApplication::processEvents();
        if (idle) {
            QElapsedTimer waited;
            waited.start();
            while (waited.elapsed() < IdleMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        const auto start = std::chrono::steady_clock::now();
        const bool opened = open(*viewer);
        const auto end = std::chrono::steady_clock::now();
        if (!opened) {
            state.SkipWithError("the picture could not be opened");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        state.counters["touched_MB"] = double(viewer->engineBytesTouchedAhead()) / 1e6;
    }
}

void FirstPicture(benchmark::State& state) {
    timeFirst(state, [](ImageViewer& viewer) { return viewer.pasteFromClipboard(); });
}

void FirstOpen(benchmark::State& state) {
    timeFirst(state, [](ImageViewer& viewer) { return viewer.loadFile(jpegPath); });
}
}  // namespace

int main(int argc, char** argv) {
    // Fresh memory, as a program's first picture finds it.
    AppBenchSetup setup(argc, argv, AppBenchSetup::Fresh);
    const QImage picture = scene();
    QGuiApplication::clipboard()->setImage(picture);
    jpegPath = setup.folder.filePath("scene.jpg");
    if (!picture.save(jpegPath, "JPEG", 90)) return 1;

    for (int idle : {0, 1}) {
        const char* suffix = idle ? "/Idle" : "/Busy";
        benchmark::RegisterBenchmark((std::string("FirstPicture") + suffix).c_str(), FirstPicture)
            ->Arg(idle)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("FirstOpen") + suffix).c_str(), FirstOpen)
            ->Arg(idle)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
