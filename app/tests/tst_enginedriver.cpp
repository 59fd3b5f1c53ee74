// The main window driving the real engine: one analysis per picture, a render on every
// change of a control, with the blend and tone table of the moment.
#include <QApplication>
#include <QGraphicsRectItem>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>

#include "builtdecoder.h"
#include "drcwidget.h"
#include "tonecurvewidget.h"
#include "tonemapwidget.h"
#include "viewertestkit.h"

using namespace testkit;

namespace {
// The engine is handed this malloc and free pair through InitParams, so reference renders use
// ordinary heap blocks.
void* referenceAllocate(uint32_t size) { return std::malloc(size); }
void referenceFree(void* block) { std::free(block); }

// What the engine makes of the input document with the default parameters adjusted for
// the dynamic range, rendered with this blend and tone table into 32-bit pixels.
QByteArray referenceRender(const ZELFIFIMG* input, int32_t dynamicRange, int32_t blend,
                           const float* toneTable) {
    const ImageDesc& in = input->getImageDesc();
    EngineContext* context = nullptr;
    // The reference context is sized to the input's own width and height, so each call gets a
    // fresh engine that shares nothing with the window's context.
    const InitParams start = {1, 0, 0, in.width, in.height, 0, referenceAllocate, referenceFree};
    // A failed start gives an empty array, which differs from any real output, so the comparison
    // that uses it fails instead of reading an unopened context.
    if (VrkInitialise(&context, start) != VRK_OK)
        return QByteArray();
    // The defaults are only a starting point: PostAnalyze rewrites them from the analysis and the
    // dynamic range before Process takes them.
    DrcParams params;
    VrkDRC_DefaultParameters(&params, VRK_PARAMS_DEFAULT);
    // The analysis treats the whole picture as one block. The calls run in a fixed order:
    // PreAnalyze, AnalyzeBlock, PostAnalyze, then Process.
    VrkDRC_PreAnalyze(context, AnalysisDesc{in, dynamicRange, 4, 4});
    VrkDRC_AnalyzeBlock(context, input->getWholeBlock());
    VrkDRC_PostAnalyze(context, &params, dynamicRange);
    VrkDRC_Process(context, params);

    // The buffer holds four zeroed bytes per pixel to match stride0 below. A 40 x 30 picture gives
    // 4800 bytes.
    QByteArray pixels(4 * in.width * in.height, '\0');
    // The output is 8-bit sRGB RGBX with the extra channel last, so the colour of each pixel is
    // its first three bytes.
    const ImageDesc out = {in.width, in.height, VRK_MODEL_RGBX, 1, VRK_EXTRA_LAST, 0,
                           VRK_RESERVED6, VRK_SAMPLE_U8, VRK_TRANSFER_SRGB};
    BlockDesc target = {};
    target.width = in.width;
    target.height = in.height;
    target.stride0 = 4 * in.width;
    target.plane0 = pixels.data();
    // The curve points at the caller's table without copying it. The table must hold 256 floats
    // and stay alive until RenderBlock returns.
    const ToneCurve curve = {256, toneTable};
    // PreRender fixes the output format, tone curve and blend. The following RenderBlock then
    // renders the whole input into the buffer in one call.
    VrkDRC_PreRender(context, out, &curve, blend);
    VrkDRC_RenderBlock(context, input->getWholeBlock(), target);
    // The context is closed before repacking. The pixels belong to the QByteArray, so closing does
    // not touch them.
    VrkClose(context);

    // The padding byte of each pixel is dropped. For 40 x 30, the 4800 rendered bytes become 3600
    // colour bytes.
    QByteArray colour;
    for (int i = 0; i < in.width * in.height; ++i)
        colour.append(pixels.constData() + 4 * i, 3);
    return colour;
}

// Child process: builds the window with too little address space left for the engine's
// work memory. The window's warning goes to standard output.
int startWithLittleMemory(int argc, char** argv) {
    QApplication app(argc, argv);
    // argv[2] is the folder the parent test passes, so the child keeps its settings apart from the
    // test's own.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromLocal8Bit(argv[2]));
    // Each warning becomes one "warning: " line and is flushed at once. The parent compares
    // standard output byte for byte, even if the process ends inside the constructor.
    setMessageHandler([](const QString& text) {
        std::printf("warning: %s\n", qPrintable(text));
        std::fflush(stdout);
    });
    // VmSize is read in KiB. If no such line is found, sizeKiB stays 0 and the function gives up
    // with code 2 instead of setting a meaningless cap.
    long sizeKiB = 0;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmSize: %ld kB", &sizeKiB) == 1)
                break;
        std::fclose(status);
    }
    // Room for the window, far from enough for four 6000 x 5000 float planes.
    const rlim_t limit = rlim_t(sizeKiB) * 1024 + rlim_t(160) * 1024 * 1024;
    // The soft and hard limits are set equal, so the process cannot raise the cap again. With a
    // VmSize of 500000 kB, the limit is 512000000 + 167772160 bytes.
    const rlimit cap = {limit, limit};
    if (sizeKiB == 0 || setrlimit(RLIMIT_AS, &cap) != 0)
        return 2;
    // The parent expects the program to end with code 0 while this window is built. Reaching the
    // next lines prints "window built" and returns 3, and the parent's checks reject both.
    ImageViewer viewer;
    std::printf("window built\n");
    return 3;
}

// The comparison is bytewise, so padding bytes count too. The defaults in
// panelParametersStayAtTheDefaults start zeroed with {} before they are filled.
bool sameParams(const DrcParams& a, const DrcParams& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A change of one control, as the user makes it.
using ControlChange = std::function<void(ImageViewer&)>;

// Paint events that reached progress dialogs, counted as the application delivers them.
class ProgressPaints : public QObject {
public:
    // The filter sits on the application, so it sees events for every object. The destructor
    // removes it, so it never outlives the test's stack frame.
    ProgressPaints() { qApp->installEventFilter(this); }
    ~ProgressPaints() override { qApp->removeEventFilter(this); }
    int count = 0;

protected:
    // Only paints addressed to a QProgressDialog itself are counted, not those of its child
    // widgets. Returning false lets every event through unchanged.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && qobject_cast<QProgressDialog*>(watched))
            ++count;
        return false;
    }
};

// Calls the hook with each diagnostic line, then lets the previous handler have it.
QtMessageHandler chainedHandler = nullptr;
// This hook stays empty except while batchDialogIsPaintedBeforeTheFirstFile runs openFiles.
std::function<void(const QString&)> diagnosticHook;
// The hook sees each message first, and then the handler saved in chainedHandler gets it.
// chainedHandler must be set before this handler is installed.
void hookDiagnostic(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (diagnosticHook)
        diagnosticHook(text);
    chainedHandler(type, context, text);
}
}  // namespace
// Registering ControlChange as a metatype lets it serve as a QTest data column and be read back
// with QFETCH.
Q_DECLARE_METATYPE(ControlChange)

class TestEngineDriver : public QObject {
    Q_OBJECT

    Environment env;
    // Each test function gets a new window: init builds it and cleanup destroys it.
    std::unique_ptr<ImageViewer> viewer;

    // The dock widget is looked up again on each call, so it always belongs to the current window.
    DRCWidget* drc() const { return dockWidget<DRCWidget>(*viewer); }
    ToneCurveWidget* curve() const { return dockWidget<ToneCurveWidget>(*viewer); }
    TonemapWidget* tonemap() const { return dockWidget<TonemapWidget>(*viewer); }

    // Renders are counted from the window's own signal.
    std::unique_ptr<QSignalSpy> renders() {
        // The spy counts only the emissions that come after it is made, so each test creates it
        // just before the step it measures.
        return std::make_unique<QSignalSpy>(viewer.get(), &ImageViewer::sigImageOutUpdated);
    }

private slots:
    void initTestCase() {
        QVERIFY(env.dir.isValid());
        env.install();
        // Registering the pointer type lets QSignalSpy store the image argument and lets
        // value<ZELFIFIMG*>() read it back.
        qRegisterMetaType<ZELFIFIMG*>();
    }

    void init() {
        env.reset();
        viewer = std::make_unique<ImageViewer>();
        viewer->resize(900, 700);
        viewer->show();
        // Waiting for exposure lets the first show and layout settle before any test counts
        // renders.
        QVERIFY(QTest::qWaitForWindowExposed(viewer.get()));
    }

    void cleanup() { viewer.reset(); }

    void dynamicRangeFollowsThePicture_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("range");
        // In a 4-pixel-wide picture, i = (3*(y*4+x)+c) % 9 repeats every three pixels. Pixel (0,0)
        // gets 0, low and 1; pixels (1,0) and (2,0) get 0.5; pixel (3,0) starts the cycle again.
        const auto threeLevels = [](float low) {
            return [low](int x, int y, int c) {
                const int i = (3 * (y * 4 + x) + c) % 9;
                return i == 0 ? 0.0f : i == 1 ? low : i == 2 ? 1.0f : 0.5f;
            };
        };
        QTest::newRow("8-bit picture")
            << writeGradient(env.path("byte.png"), 16, 12) << 3300;
        // The expected 1024 equals 1 / 2^-10. At 4e-10 the same ratio would be 2.5e9, but the next
        // row expects 1000000000.
        QTest::newRow("smallest sample 2^-10")
            << writeFloatPicture(env.path("tenth.tif"), 4, 4, threeLevels(0.0009765625f)) << 1024;
        QTest::newRow("smallest sample below 1e-9")
            << writeFloatPicture(env.path("tiny.tif"), 4, 4, threeLevels(4e-10f)) << 1000000000;
        QTest::newRow("all samples 0 after normalising")
            << writeFloatPicture(env.path("flat.tif"), 4, 4, [](int, int, int) { return 0.25f; })
            << 2;
        QTest::newRow("float EXR, smallest sample 2^-10")
            << writeFloatPicture(env.path("tenth.exr"), 4, 4, threeLevels(0.0009765625f)) << 1024;
    }

    void dynamicRangeFollowsThePicture() {
        QFETCH(QString, file);
        QFETCH(int, range);
        QVERIFY(!file.isEmpty());
        QVERIFY(viewer->loadFile(file));
        QCOMPARE(viewer->analysedDynamicRange(), range);
        // Each of these pictures must load without any warning, as well as giving its expected
        // range.
        QVERIFY(env.warnings.isEmpty());
    }

    void panelParametersStayAtTheDefaults() {
        // The struct is zeroed before it is filled, so sameParams compares its padding bytes too.
        DrcParams defaults = {};
        VrkDRC_DefaultParameters(&defaults, VRK_PARAMS_DEFAULT);
        // The samples run from 1/192 at (0,0,0) up to 8*8*3/192 = 1.0 at x = y = 7, c = 2.
        const QString file = writeFloatPicture(env.path("wide.tif"), 8, 8, [](int x, int y, int c) {
            return (x + 1) * (y + 1) * (c + 1) / 192.0f;
        });
        QVERIFY(viewer->loadFile(file));
        QVERIFY(sameParams(drc()->drcParams(), defaults));
        QVERIFY(viewer->loadFile(writeGradient(env.path("next.png"), 8, 8)));
        QVERIFY(sameParams(drc()->drcParams(), defaults));
    }

    // The first render of a picture is uncompressed; the switch brings the slider's blend.
    void compressionSwitchChoosesTheBlend() {
        const QString file = writeGradient(env.path("scene.png"), 40, 30);
        // The spy is made before the load, so a count of 1 means that opening a picture costs
        // exactly one render.
        auto spy = renders();
        QVERIFY(viewer->loadFile(file));
        QCOMPARE(spy->count(), 1);
        QVERIFY(!drc()->isTonemapOn());
        const ZELFIFIMG* in = viewer->inputImage();
        QCOMPARE(colourBytes(viewer->outputImage()),
                 referenceRender(in, 3300, 0, curve()->toneTableData()));

        drc()->switchButton()->click();
        QVERIFY(drc()->isTonemapOn());
        QCOMPARE(drc()->blendValue(), 80);
        QCOMPARE(colourBytes(viewer->outputImage()),
                 referenceRender(in, 3300, 80, curve()->toneTableData()));
        // This proves the blend changes the pixels; without it, the two comparisons above could
        // pass on equal renders.
        QVERIFY(referenceRender(in, 3300, 80, curve()->toneTableData()) !=
                referenceRender(in, 3300, 0, curve()->toneTableData()));

        // Slider 1 is the blending slider: its value becomes blendValue, as
        // controlsWithoutPictureRenderNothing checks.
        drc()->slider(1)->setValue(35);
        QCOMPARE(colourBytes(viewer->outputImage()),
                 referenceRender(in, 3300, 35, curve()->toneTableData()));
    }

    // The slider's second request has the inputs of the first: one render, announced once.
    void sliderMoveRendersOnce() {
        QVERIFY(viewer->loadFile(writeGradient(env.path("slider.png"), 32, 32)));
        // Events still queued from the load are handled first, so they do not count as the
        // slider's render.
        QTest::qWait(0);
        QList<QByteArray> results;
        connect(viewer.get(), &ImageViewer::sigImageOutUpdated, this,
                [&results](ZELFIFIMG* image) { results << colourBytes(image); });
        const QByteArray before = colourBytes(viewer->outputImage());
        const int rendered = viewer->engineRenderCount();
        QSlider* gamma = tonemap()->slider(0);
        // The slider jumps halfway to its maximum in one step. A value of 100 with a maximum of
        // 300 becomes 200.
        gamma->setValue(gamma->value() + (gamma->maximum() - gamma->value()) / 2);
        QCOMPARE(results.size(), 1);
        QVERIFY(results[0] != before);
        // engineRenderCount counts the engine's own runs, so this check is separate from the
        // signal count above.
        QCOMPARE(viewer->engineRenderCount(), rendered + 1);
        QCOMPARE(colourBytes(viewer->outputImage()),
                 referenceRender(viewer->inputImage(), 3300, 0, curve()->toneTableData()));
    }

    void eachControlChangeRendersOnce_data() {
        QTest::addColumn<ControlChange>("change");
        QTest::newRow("compression switch") << ControlChange([](ImageViewer& v) {
            v.findChild<DRCWidget*>()->switchButton()->click();
        });
        QTest::newRow("blending slider step") << ControlChange([](ImageViewer& v) {
            auto* drc = v.findChild<DRCWidget*>();
            // The switch is clicked first, because a blend step needs compression on. The test
            // reads the "blending" tag to expect the extra render.
            drc->switchButton()->click();
            drc->slider(1)->triggerAction(QAbstractSlider::SliderSingleStepSub);
        });
        for (int i = 0; i < TonemapWidget::SliderCount; ++i) {
            QTest::addRow("rendering slider %d", i) << ControlChange([i](ImageViewer& v) {
                v.findChild<TonemapWidget*>()->slider(i)->triggerAction(QAbstractSlider::SliderPageStepAdd);
            });
        }
        QTest::newRow("black handle dragged") << ControlChange([](ImageViewer& v) {
            // The handle is dragged to x = 40. The wait lets the drag's queued report reach the
            // curve before the counts are read.
            histogram(v, true)->clipHandle(0)->setPos(40, 0);
            QTest::qWait(20);
        });
        QTest::newRow("curve point dragged") << ControlChange([](ImageViewer& v) {
            v.findChild<ToneCurveWidget*>()->controlPoint(4)->setPos(95, 160);
            QTest::qWait(20);
        });
    }

    // Counted after the switch where the change needs it on: every change costs one render,
    // and the output is what the engine makes of the controls as they then stand.
    void eachControlChangeRendersOnce() {
        QFETCH(ControlChange, change);
        QVERIFY(viewer->loadFile(writeGradient(env.path("controls.png"), 40, 30)));
        QTest::qWait(20);
        // The row is recognised by its tag, so renaming the blending row changes what this test
        // expects.
        const bool switchFirst = QByteArray(QTest::currentDataTag()).startsWith("blending");
        // The switch's render is counted in advance, so the "+ 1" below belongs to the change
        // alone.
        const int rendered = viewer->engineRenderCount() + (switchFirst ? 1 : 0);
        const QByteArray before = colourBytes(viewer->outputImage());
        auto spy = renders();
        change(*viewer);
        QTest::qWait(20);
        QCOMPARE(viewer->engineRenderCount(), rendered + 1);
        // The spy also sees the switch's render when the switch comes first, so it expects two
        // emissions.
        QCOMPARE(spy->count(), switchFirst ? 2 : 1);
        // The last emission must carry the same image the window reports as its output.
        QCOMPARE(spy->last().at(0).value<ZELFIFIMG*>(), viewer->outputImage());
        // The blend is 0 while compression is off, matching the uncompressed first render.
        const int blend = drc()->isTonemapOn() ? drc()->blendValue() : 0;
        const QByteArray expected = referenceRender(viewer->inputImage(), 3300, blend, curve()->toneTableData());
        QCOMPARE(colourBytes(viewer->outputImage()), expected);
        // A change that left the pixels as they were would fail here, even with the right number
        // of renders.
        QVERIFY(expected != before);
    }

    // A picture that meets the table of the clip levels 0 and 255 is rendered anew by the
    // handles' report of 254; the next picture meets the table already clipped.
    void openedPictureRenders() {
        // The white clip is put back at 255 before any picture, so the first load meets the
        // unclipped table.
        curve()->setWhiteClip(255);
        curve()->computeFromParameters();
        QVERIFY(viewer->loadFile(writeGradient(env.path("first.png"), 40, 30)));
        QTest::qWait(20);
        QCOMPARE(curve()->whiteClip(), 254);
        // Two renders: one when the picture opens, and one after the handles report 254 and clip
        // the table.
        QCOMPARE(viewer->engineRenderCount(), 2);
        QCOMPARE(colourBytes(viewer->outputImage()),
                 referenceRender(viewer->inputImage(), 3300, 0, curve()->toneTableData()));
        QVERIFY(viewer->loadFile(writeGradient(env.path("second.png"), 30, 40)));
        QTest::qWait(20);
        // The second picture meets a table already clipped, so it costs only one render.
        QCOMPARE(viewer->engineRenderCount(), 3);
        QCOMPARE(colourBytes(viewer->outputImage()),
                 referenceRender(viewer->inputImage(), 3300, 0, curve()->toneTableData()));
    }

    // The clip handles set for a new picture reach the tone curve after the load,
    // twice (their report, and the echo of the white handle's clamp), however long
    // the decoder takes: a report that comes while it works tells of nothing.
    void toneCurveIsComputedTwicePerLoad_data() {
        QTest::addColumn<QByteArray>("fault");
        QTest::newRow("quick decoder") << QByteArray();
        QTest::newRow("slow decoder") << QByteArray("slow");
    }
    void toneCurveIsComputedTwicePerLoad() {
        QFETCH(QByteArray, fault);
        QVERIFY(viewer->loadFile(writeGradient(env.path("before.png"), 20, 20)));
        QTest::qWait(50);
        if (!fault.isEmpty()) {
            // The faulty decoder is chosen by its program path, and its behaviour by the
            // environment variable.
            DecoderProcess::setProgram(QStringLiteral(MISBEHAVING_DECODER));
            qputenv("VELARIN_TEST_DECODER_FAULT", fault);
        }
        // The spy starts after the first load has settled, so only the second load's computations
        // are counted.
        QSignalSpy computed(curve(), &ToneCurveWidget::sigToneCurveChanged);
        const bool loaded = viewer->loadFile(writeGradient(env.path("counted.png"), 20, 20));
        QTest::qWait(50);
        // The built decoder is restored before the checks, because a failing QVERIFY returns at
        // once and would leave the slow one for later tests.
        useBuiltDecoder();
        qunsetenv("VELARIN_TEST_DECODER_FAULT");
        QVERIFY(loaded);
        QCOMPARE(computed.count(), 2);
    }

    void batchFileRendersTwice_data() {
        QTest::addColumn<bool>("clippedBefore");
        QTest::addColumn<int>("tableChanges");
        QTest::newRow("table clipped by an earlier picture") << true << 0;
        // The handles' report of 254 changes the table once, and the file open when it
        // arrives is rendered once more with it.
        QTest::newRow("table of the clip levels 0 and 255") << false << 1;
    }

    // Each file: one render as opened, one with the compression on; its results are the
    // engine's with the blend of the slider.
    void batchFileRendersTwice() {
        QFETCH(bool, clippedBefore);
        QFETCH(int, tableChanges);
        // In one case a loaded picture has already clipped the table. In the other, the white clip
        // is reset to 255 after the start-up reports.
        if (clippedBefore) {
            QVERIFY(viewer->loadFile(writeGradient(env.path("settled.png"), 20, 20)));
            QTest::qWait(20);
        } else {
            QTest::qWait(20);  // the handles' reports of the window's start are in
            curve()->setWhiteClip(255);
            curve()->computeFromParameters();
        }
        const QString folder = env.makeFolder("batch");
        const QStringList files = {writeGradient(folder + "/b1.png", 24, 16),
                                   writeGradient(folder + "/b2.png", 16, 24),
                                   writeGradient(folder + "/b3.png", 20, 20)};
        // The file dialog is replaced by the fixed list, and the batch question always answers
        // yes.
        workflowDialogs().openFileNames = [files](QWidget*, const QString&, const QString&,
                                                  const QString&) { return files; };
        workflowDialogs().batchQuestion = [](QWidget*, const QString&, const QString&) {
            return WorkflowDialogs::BatchYes;
        };
        QList<int> rendersPerFile;
        int rendered = viewer->engineRenderCount();
        // Emissions that bring no new engine render are skipped. Each real render is charged to
        // the file loaded at the time, found by name in the list, and the list grows with zeros up
        // to that index.
        connect(viewer.get(), &ImageViewer::sigImageOutUpdated, this, [&] {
            if (viewer->engineRenderCount() == rendered) return;
            rendered = viewer->engineRenderCount();
            const QString name = viewer->inputImage()->fileName();
            const int index = int(files.indexOf(folder + "/" + name));
            while (rendersPerFile.size() <= index) rendersPerFile << 0;
            ++rendersPerFile[index];
        });
        viewer->openFiles();
        QTest::qWait(20);
        QCOMPARE(rendersPerFile.size(), files.size());
        // With three files and an unclipped table the expected total is 2 * 3 + 1 = 7.
        QCOMPARE(std::accumulate(rendersPerFile.begin(), rendersPerFile.end(), 0),
                 2 * int(files.size()) + tableChanges);
        // The one extra render falls on a single file. Only three minus tableChanges files show
        // exactly two renders.
        QCOMPARE(int(rendersPerFile.count(2)), int(files.size()) - tableChanges);
        QVERIFY(drc()->isTonemapOn());
        QCOMPARE(colourBytes(viewer->outputImage()),
                 referenceRender(viewer->inputImage(), 3300, 80, curve()->toneTableData()));
    }

    // The first file keeps the event loop away: the dialog must be on the screen before.
    void batchDialogIsPaintedBeforeTheFirstFile() {
        const QString folder = env.makeFolder("painted");
        const QStringList files = {writeGradient(folder + "/p1.png", 12, 12),
                                   writeGradient(folder + "/p2.png", 12, 12)};
        workflowDialogs().openFileNames = [files](QWidget*, const QString&, const QString&,
                                                  const QString&) { return files; };
        workflowDialogs().batchQuestion = [](QWidget*, const QString&, const QString&) {
            return WorkflowDialogs::BatchYes;
        };
        ProgressPaints paints;
        QStringList seenAtFirstLoad;
        // Only the first "Attempting to load: " line is used: it records the dialog's visibility,
        // its label, and whether it had been painted yet.
        diagnosticHook = [&](const QString& text) {
            if (!text.startsWith("Attempting to load: ") || !seenAtFirstLoad.isEmpty()) return;
            const auto* progress = viewer->findChild<QProgressDialog*>();
            seenAtFirstLoad << (progress && progress->isVisible() ? "visible" : "hidden")
                            << (progress ? progress->labelText() : QString())
                            << QString("painted %1").arg(paints.count > 0);
        };
        // The hook is installed only while openFiles runs, then the previous handler comes back
        // and the hook is cleared.
        chainedHandler = qInstallMessageHandler(hookDiagnostic);
        viewer->openFiles();
        qInstallMessageHandler(chainedHandler);
        diagnosticHook = nullptr;
        // A paint count above zero formats as 1, so "painted 1" means the dialog had been painted
        // before the first load.
        QCOMPARE(seenAtFirstLoad, (QStringList{"visible", "Processing files...", "painted 1"}));
    }

    // Each window has an engine of its own: closing one leaves the other's in place.
    void twoWindowsRenderApart() {
        // The second window is never shown. Building it is enough to give it an engine context.
        auto second = std::make_unique<ImageViewer>();
        QVERIFY(second->engineContext());
        QVERIFY(second->engineContext() != viewer->engineContext());
        QVERIFY(viewer->loadFile(writeGradient(env.path("one.png"), 24, 18)));
        QVERIFY(second->loadFile(writeGradient(env.path("two.png"), 18, 24)));
        // The first window's table pointer is kept and used again after loads and after the other
        // window closes, so it must stay valid.
        const float* table = curve()->toneTableData();
        QCOMPARE(colourBytes(viewer->outputImage()), referenceRender(viewer->inputImage(), 3300, 0, table));
        QCOMPARE(colourBytes(second->outputImage()),
                 referenceRender(second->inputImage(), 3300, 0,
                                 second->findChild<ToneCurveWidget*>()->toneTableData()));
        // Closing the second window must leave the first one's engine usable, as the next renders
        // check.
        second.reset();
        drc()->switchButton()->click();
        QCOMPARE(colourBytes(viewer->outputImage()), referenceRender(viewer->inputImage(), 3300, 80, table));
        QVERIFY(viewer->loadFile(writeGradient(env.path("three.png"), 20, 20)));
        // A new picture starts uncompressed, with blend 0, even though the switch was on for the
        // last one.
        QCOMPARE(colourBytes(viewer->outputImage()), referenceRender(viewer->inputImage(), 3300, 0, table));
    }

    // At rest the window touches none of the engine's memory. While it waits for a
    // decoder it touches the share of each engine block that the announced picture
    // will use, and never a page twice: four times the pixels, four times the bytes.
    // The engine then works as before.
    void engineMemoryIsTouchedWhileTheDecoderWorks() {
        // After a second of idling, nothing may have been touched ahead of a load.
        QTest::qWait(1000);
        QCOMPARE(viewer->engineBytesTouchedAhead(), size_t(0));
        const QString file = writeGradient(env.path("slow.png"), 12, 12);
        DecoderProcess::setProgram(QStringLiteral(MISBEHAVING_DECODER));
        qputenv("VELARIN_TEST_DECODER_FAULT", "slow");
        // A failed load reports 0, so the check that small is above zero also catches a failed
        // load.
        auto loadAnnouncing = [&](const char* size) {
            qputenv("VELARIN_TEST_DECODER_SIZE", size);
            const bool loaded = viewer->loadFile(file);
            return loaded ? viewer->engineBytesTouchedAhead() : size_t(0);
        };
        const size_t small = loadAnnouncing("600x500");
        const size_t large = loadAnnouncing("1200x1000");
        const size_t again = loadAnnouncing("600x500");
        // The normal decoder and environment are restored before any check can return early.
        useBuiltDecoder();
        qunsetenv("VELARIN_TEST_DECODER_FAULT");
        qunsetenv("VELARIN_TEST_DECODER_SIZE");
        QVERIFY(small > 0);
        // 1200 x 1000 against 608 x 500 padded samples: 3.95 times the share.
        QVERIFY2(large > 3.8 * double(small) && large < 4.1 * double(small),
                 qPrintable(QString("%1 %2").arg(small).arg(large)));
        // The count stays at the large load's value: the smaller picture's share lies in pages
        // already touched.
        QCOMPARE(again, large);

        // A normal load afterwards must still give the reference render.
        QVERIFY(viewer->loadFile(writeGradient(env.path("after.png"), 24, 18)));
        QCOMPARE(colourBytes(viewer->outputImage()),
                 referenceRender(viewer->inputImage(), 3300, 0, curve()->toneTableData()));
    }

    // The table is 0 below the black clip and flat from one below the white clip on.
    void clipHandlesReachTheCurveOnTheNextPass() {
        // The pointer is read again after later computations, so the table is expected to change
        // in place.
        const float* table = curve()->toneTableData();
        curve()->setBlackClip(30);
        curve()->setWhiteClip(200);
        curve()->computeFromParameters();
        QVERIFY(viewer->loadFile(writeGradient(env.path("clip.png"), 24, 24)));
        const QByteArray first = colourBytes(viewer->outputImage());
        QCOMPARE(table[29], 0.0f);
        // With a white clip of 200, the table is flat from entry 199 up to 255.
        QCOMPARE(table[255], table[199]);
        QCOMPARE(first, referenceRender(viewer->inputImage(), 3300, 0, table));

        // What the handles' report leaves behind, once the window has handled it.
        QList<QPointF> reports;
        QList<QVector<float>> tables;
        QList<QByteArray> outputs;
        // Each report records the table and the output as they stand when the signal arrives.
        connect(histogram(*viewer, true), &HistogramWidget::sigClipPointsMoved, this,
                [&](QPointF clip) {
                    reports << clip;
                    tables << QVector<float>(table, table + 256);
                    outputs << colourBytes(viewer->outputImage());
                });
        // One pass delivers the queued handle report, and nothing later than that.
        QCoreApplication::processEvents();  // one pass
        QVERIFY(!reports.isEmpty());
        // The handles report black at 0 and white at 254.
        QCOMPARE(reports.first(), QPointF(0, 254));
        const QVector<float>& clipped = tables.first();
        // With the black clip at 0, entry 1 is already above zero. The flat part now starts at
        // 253, one below 254.
        QVERIFY(clipped[1] > 0.0f);
        QCOMPARE(clipped[254], clipped[253]);
        QCOMPARE(clipped[255], clipped[253]);
        QVERIFY(clipped[252] < clipped[253]);
        QCOMPARE(outputs.first(), referenceRender(viewer->inputImage(), 3300, 0, clipped.constData()));
        QVERIFY(outputs.first() != first);
        // Later passes leave the clipped curve and its render in place.
        QTest::qWait(50);
        QCOMPARE(QVector<float>(table, table + 256), clipped);
        QCOMPARE(colourBytes(viewer->outputImage()), outputs.first());
        QCOMPARE(histogram(*viewer, true)->whitePoint(), 254.0f);
        QCOMPARE(curve()->whiteClip(), 254);

        // A handle moved later reaches the curve by its low byte, in one render.
        auto spy = renders();
        // A black point of 40.6 must become a clip of 40: the fraction is dropped, and it costs
        // one render.
        histogram(*viewer, true)->setBlackPoint(40.6f);
        QTest::qWait(20);
        QCOMPARE(curve()->blackClip(), 40);
        QCOMPARE(spy->count(), 1);
    }

    void controlsWithoutPictureRenderNothing_data() {
        QTest::addColumn<int>("control");
        QTest::newRow("compression switch") << 0;
        QTest::newRow("blending slider") << 1;
        QTest::newRow("rendering slider") << 2;
        QTest::newRow("tone curve") << 3;
        QTest::newRow("after a failed load") << 4;
        QTest::newRow("tone curve point") << 5;
    }

    void controlsWithoutPictureRenderNothing() {
        QFETCH(int, control);
        auto spy = renders();
        // Each case works a control, or fails a load, with no picture open.
        switch (control) {
        case 0:
            drc()->switchButton()->click();
            QVERIFY(drc()->isTonemapOn());
            break;
        case 1:
            drc()->slider(1)->setValue(20);
            QCOMPARE(drc()->blendValue(), 20);
            break;
        case 2:
            tonemap()->slider(1)->setValue(tonemap()->slider(1)->minimum());
            break;
        case 3:
            curve()->computeFromParameters();
            break;
        case 4:
            QVERIFY(!viewer->loadFile(env.path("missing.png")));
            drc()->switchButton()->click();
            break;
        case 5:
            curve()->controlPoint(4)->setPos(95, 160);
            break;
        }
        // Queued reactions to the control run before the spy and the output are checked.
        QTest::qWait(0);
        QCOMPARE(spy->count(), 0);
        QVERIFY(!viewer->outputImage());
    }

    void engineWithoutMemoryEndsTheProgram() {
#ifdef VELARIN_SANITIZED
        QSKIP("The address-space limit stops the sanitizer's own reservations first");
#endif
        QProcess child;
        // The same test program runs again with the flag, and main sends it to
        // startWithLittleMemory with the store folder as argv[2].
        child.start(QCoreApplication::applicationFilePath(),
                    {"--start-with-little-memory", env.makeFolder("child-store")});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray out = child.readAllStandardOutput();
        const QByteArray err = child.readAllStandardError();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        // The tail of the child's standard error becomes the failure message.
        QVERIFY2(child.exitCode() == 0, err.right(500).constData());
        // Standard output must hold only the window's warning, so "window built" was never
        // printed.
        QCOMPARE(out, QByteArray("warning: There is insufficient memory on your platform\n"));
        QVERIFY2(err.contains("VrkInitialise failed - code: -3"), err.right(500).constData());
    }

    // A document without pixels is never handed to the engine.
    void documentWithoutPixelsIsLeftAlone() {
        QVERIFY(viewer->loadFile(writeGradient(env.path("pixels.png"), 8, 8)));
        const QByteArray before = colourBytes(viewer->outputImage());
        // A document made from a QImage has no bitmap, as the next line checks.
        ZELFIFIMG refused(QImage(2, 2, QImage::Format_RGB32));
        QVERIFY(!refused.getBitmap());
        diagnostics().clear();
        // Analysis and rendering are tried in both directions. The output must not change and no
        // engine call may report "failed: ".
        refused.analyse(viewer->engineContext(), drc()->drcParams(), 3300);
        refused.render(viewer->inputImage(), viewer->engineContext(), 80, curve()->toneTableData());
        viewer->outputImage()->render(&refused, viewer->engineContext(), 80, curve()->toneTableData());
        QCOMPARE(colourBytes(viewer->outputImage()), before);
        for (const QString& line : diagnostics())
            QVERIFY2(!line.contains("failed: "), qPrintable(line));
    }

    // Each analysis call that fails is reported, and the later ones are still made.
    void failedAnalysisCallsAreReportedInTurn() {
        QVERIFY(viewer->loadFile(writeGradient(env.path("analyse.png"), 16, 16)));
        DrcParams params;
        VrkDRC_DefaultParameters(&params, VRK_PARAMS_DEFAULT);
        diagnostics().clear();
        // A dynamic range of 1 makes the engine calls fail. The first failure must come from
        // PreAnalyzeBlock, and PostAnalyze must still be called and report its own failure.
        viewer->inputImage()->analyse(viewer->engineContext(), params, 1);
        const QString pre = QString("VrkDRC_PreAnalyzeBlock failed: %1").arg(VRK_ERR_RANGE);
        const QString post = QString("VrkDRC_PostAnalyze failed: %1").arg(VRK_ERR_RANGE);
        QStringList failures;
        for (const QString& line : diagnostics())
            if (line.contains("failed: "))
                failures << line;
        QVERIFY2(failures.size() >= 2, qPrintable(failures.join(" | ")));
        QCOMPARE(failures.first(), pre);
        QVERIFY2(failures.contains(post), qPrintable(failures.join(" | ")));
    }
};

int main(int argc, char** argv) {
    // argc > 2 ensures that argv[2] exists before startWithLittleMemory reads it.
    if (argc > 2 && std::strcmp(argv[1], "--start-with-little-memory") == 0)
        return startWithLittleMemory(argc, argv);
    // Every other run is a normal QTest run, with the full command line passed to qExec.
    QApplication app(argc, argv);
    TestEngineDriver test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_enginedriver.moc"
