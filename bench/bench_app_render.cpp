// One step of the Blending slider with a 6000 x 5000 picture open: render, pixmap for the
// view and output histogram, measured from the value change until the event loop is idle.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QSettings>
#include <QSlider>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

#include "drcwidget.h"
#include "imageviewer.h"

namespace {
std::unique_ptr<ImageViewer> viewer;

QImage syntheticPicture(int width, int height) {
    QImage picture(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Deep shadows on the left, highlights on the right, some texture everywhere.
            const int level = (x * 255) / width;
            const int texture = ((x ^ y) & 31) - 16;
            row[x] = qRgb(qBound(0, level * level / 255 + texture, 255), qBound(0, level + texture, 255),
                          qBound(0, (y * 255) / height + texture, 255));
        }
    }
    return picture;
}

void BlendingSliderStep(benchmark::State& state) {
    DRCWidget* panel = viewer->findChild<DRCWidget*>();
    QSlider* blend = panel->slider(1);
    int value = blend->value();
    for (auto _ : state) {
        value = value == 80 ? 79 : 80;
        blend->setValue(value);
        QCoreApplication::processEvents();
    }
    state.counters["Mpixel/s"] = benchmark::Counter(
        double(state.iterations()) * state.range(0) * state.range(1) / 1e6, benchmark::Counter::kIsRate);
}
}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir store;
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store.path());
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});

    const int width = 6000, height = 5000;
    viewer = std::make_unique<ImageViewer>();
    viewer->resize(1200, 900);
    viewer->show();
    QGuiApplication::clipboard()->setImage(syntheticPicture(width, height));
    if (!viewer->pasteFromClipboard())
        return 1;
    viewer->findChild<DRCWidget*>()->setTonemapOnOff(true);
    QCoreApplication::processEvents();

    benchmark::RegisterBenchmark("BlendingSliderStep", BlendingSliderStep)
        ->Args({width, height})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    viewer.reset();
    return 0;
}
