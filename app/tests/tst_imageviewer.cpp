// The main window as the user meets it: docks, menus, enabled actions, title,
// zoom, wheel and panning, with and without a picture.
#include <QAction>
#include <QDockWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QPushButton>
#include <QGraphicsRectItem>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QClipboard>
#include <QtTest>

#include <cmath>
#include <memory>

#include "drcwidget.h"
#include "histogramwidget.h"
#include "imageviewer.h"
#include "picturefiles.h"
#include "tonecurvewidget.h"
#include "tonemapwidget.h"
#include "zelfifimg.h"
#include "zelpictureview.h"

namespace {
// Two passes, so that events posted while the first pass is being handled (such as a resize that
// leads to another layout) are also delivered before the test reads any state.
void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// Texts of the actions that must be enabled exactly when a picture is open. They are matched
// against QAction::text, & mnemonic included, so a renamed label makes action() return null and
// verifyEnabled fails with that text.
const QStringList imageActions = {"Zoom &In (25%)", "Zoom &Out (25%)", "&Actual Pixel Size", "&Save...",
                                  "&Save As...",    "&Email To ...",   "&Close...",          "&Print...",
                                  "&Fit to Window", "&Copy..."};
// Texts of the actions that verifyEnabled expects to be enabled whether or not a picture is open.
const QStringList alwaysEnabled = {"&Open...", "&Paste...", "E&xit", "Batch Process Folder", "&About",
                                   "Online &Help", "Auto Check for Updates", "Reset Default Settings"};

// Separators become "-", so a whole menu layout can be compared as one list of strings, with the
// positions of its separators included.
QStringList texts(const QList<QAction*>& actions) {
    QStringList result;
    for (QAction* action : actions) result << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return result;
}
}  // namespace

// init gives each test a fresh, shown ImageViewer and cleanup destroys it. The temporary folder
// lives for the whole run, so picture files written by one test are still there for later ones.
class TestImageViewer : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Some tests replace this with a viewer of their own before it is shown. The assignment
    // destroys the one built by init, and cleanup resets whichever is held.
    std::unique_ptr<ImageViewer> viewer;

    // Returns the first QAction child, in findChildren order, whose text equals the given one
    // exactly, or null when none does.
    QAction* action(const QString& text) const {
        for (QAction* a : viewer->findChildren<QAction*>())
            if (a->text() == text) return a;
        return nullptr;
    }
    // scrollArea and view cast the same central widget. The tests use it both as a scroll area
    // (scroll bars, viewport, inner widget) and as the picture view. qobject_cast yields null if
    // it is not of the asked type.
    QScrollArea* scrollArea() const { return qobject_cast<QScrollArea*>(viewer->centralWidget()); }
    ZELPictureView* view() const { return qobject_cast<ZELPictureView*>(viewer->centralWidget()); }
    // The inner widget of the scroll area, which carries the picture at its current zoom.
    QWidget* canvas() const { return scrollArea()->widget(); }
    QList<QDockWidget*> docks() const { return viewer->findChildren<QDockWidget*>(); }
    // The zoom that fits a picture of the size into the scroll area as it is now.
    double fitScale(QSize size) const {
        // Each side of the scroll area is reduced by 2 before dividing, and the smaller ratio
        // wins. For example, 1600 x 1200 in a 1000 x 700 area gives 998/1600 = 0.624 and 698/1200
        // = 0.582, so the fit is 0.582. The result has float precision, widened to double.
        const float sx = float(scrollArea()->width() - 2) / float(size.width());
        const float sy = float(scrollArea()->height() - 2) / float(size.height());
        return double(std::min(sx, sy));
    }

    // The picture is written only if no file of that name exists yet. A name used again keeps the
    // size it was first written with, whatever width and height are passed later.
    QString picture(int width, int height, const QString& name) {
        const QString file = dir.filePath(name);
        if (!QFile::exists(file)) writeFlatPicture(file, width, height, FIF_PNG);
        return file;
    }
    // A failing QVERIFY here returns from this helper only. The test is marked failed, but its
    // caller goes on running.
    void open(int width, int height, const QString& name) {
        QVERIFY(viewer->loadFile(picture(width, height, name)));
        QVERIFY(viewer->outputImage());
    }
    // Every action in imageActions must exist and be enabled exactly when pictureOpen is true. The
    // failure message names the action concerned.
    void verifyEnabled(bool pictureOpen) {
        for (const QString& text : imageActions) {
            QVERIFY2(action(text), qPrintable(text));
            QVERIFY2(action(text)->isEnabled() == pictureOpen, qPrintable(text));
        }
        for (const QString& text : alwaysEnabled) QVERIFY2(action(text)->isEnabled(), qPrintable(text));
    }

private slots:
    // Registering the pointer type lets it be carried through QVariant, for instance by queued
    // signals or a QSignalSpy.
    void initTestCase() {
        QVERIFY(dir.isValid());
        qRegisterMetaType<ZELFIFIMG*>();
    }

    // A fixed window size, and waiting until the window is exposed, make the fit-to-window zoom
    // depend on the shown size rather than the size during construction.
    void init() {
        viewer = std::make_unique<ImageViewer>();
        viewer->resize(1000, 760);
        viewer->show();
        QVERIFY(QTest::qWaitForWindowExposed(viewer.get()));
    }
    void cleanup() { viewer.reset(); }

    // The expected docks are listed in the order findChildren returns them. All of them sit in the
    // right area, and only the first is visible at start.
    void docksAtStart() {
        struct Dock {
            QString title;
            Qt::DockWidgetAreas areas;
            bool visible;
            const char* widget;
        };
        const Qt::DockWidgetAreas sides = Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea;
        const QList<Dock> expected = {
            {"tarnwick lumivar", Qt::AllDockWidgetAreas, true, "DRCWidget"},
            {"Rendering Settings", sides, false, "TonemapWidget"},
            {"Image Details", sides, false, "ZELImageDetailsWidget"},
            {"Tone Curve", sides, false, "ToneCurveWidget"},
            {"Histogram (In) and Clipping ", sides, false, "HistogramWidget"},
            {"Histogram (Out)", sides, false, "HistogramWidget"},
        };
        const QList<QDockWidget*> found = docks();
        QCOMPARE(found.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            QDockWidget* dock = found[i];
            QCOMPARE(dock->windowTitle(), expected[i].title);
            QCOMPARE(dock->allowedAreas(), expected[i].areas);
            QCOMPARE(dock->isVisible(), expected[i].visible);
            // Every dock starts in the right area, even those allowed on both sides or anywhere.
            QCOMPARE(viewer->dockWidgetArea(dock), Qt::RightDockWidgetArea);
            QCOMPARE(dock->widget()->metaObject()->className(), expected[i].widget);
            // The content widget must be parented to its dock, not to the window.
            QCOMPARE(dock->widget()->parent(), dock);
        }
        // The hidden docks are reached through the View menu, in dock order.
        QMenu* view = viewer->menuBar()->actions()[2]->menu();
        const QList<QAction*> viewActions = view->actions();
        // Eleven entries: the four zoom items and a separator (positions 0 to 4, as checked in
        // menus), then one toggle per dock at positions 5 to 10.
        QCOMPARE(viewActions.size(), 11);
        for (int i = 0; i < expected.size(); ++i) QCOMPARE(viewActions[5 + i], found[i]->toggleViewAction());
        // Triggering the toggle of the fourth dock (Tone Curve) must make that hidden dock
        // visible.
        found[3]->toggleViewAction()->trigger();
        QVERIFY(found[3]->isVisible());
    }

    void menus() {
        QCOMPARE(texts(viewer->menuBar()->actions()), (QStringList{"&File", "&Edit", "&View", "&Help"}));
        const QList<QAction*> bar = viewer->menuBar()->actions();
        QStringList file = texts(bar[0]->menu()->actions());
        // Sixteen entries: five fixed ones up to the first separator, five recent-file slots at 5
        // to 9, and six more from position 10 on.
        QCOMPARE(file.size(), 16);
        // The five recent-file entries have no text until files were opened.
        QCOMPARE(file.mid(0, 5), (QStringList{"&Open...", "&Save...", "&Save As...", "&Close...", "-"}));
        // The recent-file slots exist but stay hidden while no file has been opened.
        for (int i = 5; i < 10; ++i) QVERIFY(!bar[0]->menu()->actions()[i]->isVisible());
        QCOMPARE(file.mid(10),
                 (QStringList{"-", "Batch Process Folder", "&Print...", "&Email To ...", "-", "E&xit"}));
        QCOMPARE(texts(bar[1]->menu()->actions()), (QStringList{"&Copy...", "&Paste..."}));
        QCOMPARE(texts(bar[2]->menu()->actions()).mid(0, 5),
                 (QStringList{"Zoom &In (25%)", "Zoom &Out (25%)", "&Actual Pixel Size", "&Fit to Window", "-"}));
        QCOMPARE(texts(bar[3]->menu()->actions()),
                 (QStringList{"&About", "Auto Check for Updates", "Online &Help", "Reset Default Settings"}));
        // The update check is a checkable action that starts unchecked.
        QVERIFY(action("Auto Check for Updates")->isCheckable());
        QVERIFY(!action("Auto Check for Updates")->isChecked());
        // Undo and redo exist but sit in no menu and no widget.
        for (const char* text : {"&Undo", "&Redo"}) {
            QVERIFY(action(text));
            QVERIFY(action(text)->associatedObjects().size() <= 1);
        }
    }

    // Standard bindings differ between platforms, so they are taken from QKeySequence::keyBindings
    // instead of being written out. An empty list means the action must have no shortcut at all.
    void shortcuts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<QKeySequence>>("keys");
        auto standard = [](QKeySequence::StandardKey key) { return QKeySequence::keyBindings(key); };
        QTest::newRow("open") << "&Open..." << standard(QKeySequence::Open);
        QTest::newRow("close") << "&Close..." << standard(QKeySequence::Close);
        QTest::newRow("save") << "&Save..." << standard(QKeySequence::Save);
        QTest::newRow("save as") << "&Save As..." << QList<QKeySequence>();
        QTest::newRow("copy") << "&Copy..." << standard(QKeySequence::Copy);
        QTest::newRow("paste") << "&Paste..." << standard(QKeySequence::Paste);
        QTest::newRow("print") << "&Print..." << standard(QKeySequence::Print);
        QTest::newRow("exit") << "E&xit" << QList<QKeySequence>{QKeySequence("Ctrl+Q")};
        QTest::newRow("zoom in") << "Zoom &In (25%)"
                                 << (standard(QKeySequence::ZoomIn) << QKeySequence("Ctrl+="));
        QTest::newRow("zoom out") << "Zoom &Out (25%)" << standard(QKeySequence::ZoomOut);
        QTest::newRow("actual size") << "&Actual Pixel Size" << QList<QKeySequence>{QKeySequence("Ctrl+J")};
        QTest::newRow("fit") << "&Fit to Window" << QList<QKeySequence>{QKeySequence("Ctrl+F")};
        QTest::newRow("help") << "Online &Help" << standard(QKeySequence::HelpContents);
        QTest::newRow("undo") << "&Undo" << standard(QKeySequence::Undo);
    }
    void shortcuts() {
        QFETCH(QString, text);
        QFETCH(QList<QKeySequence>, keys);
        QVERIFY(action(text));
        // The whole list is compared, so an extra, missing or reordered binding fails.
        QCOMPARE(action(text)->shortcuts(), keys);
    }

    // With no file open, the title is the bare application name, the image actions are off, and
    // the view shows a 1932 x 1438 background picture.
    void startStateShowsTheBackground() {
        QCOMPARE(viewer->windowTitle(), QStringLiteral("velarin"));
        verifyEnabled(false);
        QVERIFY(canvas()->isVisible());
        QCOMPARE(view()->picture().size(), QSize(1932, 1438));
        // Fitted into the scroll area.
        QVERIFY(canvas()->width() <= scrollArea()->width());
        QVERIFY(canvas()->height() <= scrollArea()->height());
        // At the size the window was shown with, not the one it had while being built.
        QCOMPARE(viewer->viewScale(), fitScale(QSize(1932, 1438)));
        // Centred on the dark ground of the scroll area, under an open hand.
        const QRect viewport = scrollArea()->viewport()->rect();
        // One pixel of slack allows for rounding when centring a canvas of odd size.
        QVERIFY(std::abs(canvas()->geometry().center().x() - viewport.center().x()) <= 1);
        QVERIFY(std::abs(canvas()->geometry().center().y() - viewport.center().y()) <= 1);
        QCOMPARE(scrollArea()->backgroundRole(), QPalette::Dark);
        QCOMPARE(canvas()->cursor().shape(), Qt::OpenHandCursor);
    }

    // A picture that comes before the window is on screen (pasted at once, or loaded
    // while the window paints its empty ground) is fitted again when the window gets
    // its real size; afterwards, or once the user has zoomed, a new size of the window
    // leaves the zoom alone.
    void fitRedoneOnceTheWindowHasItsSize_data() {
        QTest::addColumn<bool>("fromFile");
        QTest::addColumn<bool>("zoomedFirst");
        // Four rows: a pasted or a loaded picture, each either left fitted or zoomed in by the
        // user before the window is resized.
        for (const bool fromFile : {false, true}) {
            const char* way = fromFile ? "loaded" : "pasted";
            QTest::addRow("%s, fitted", way) << fromFile << false;
            QTest::addRow("%s, zoomed by the user", way) << fromFile << true;
        }
    }
    void fitRedoneOnceTheWindowHasItsSize() {
        QFETCH(bool, fromFile);
        QFETCH(bool, zoomedFirst);
        QString file;
        if (fromFile) {
            file = picture(1600, 1200, "shown-late.png");
        } else {
            // A 1600 x 1200 image of one colour, placed on the clipboard for pasteFromClipboard to
            // pick up.
            QImage pasted(1600, 1200, QImage::Format_RGB32);
            pasted.fill(qRgb(90, 120, 150));
            QGuiApplication::clipboard()->setImage(pasted);
        }
        // Unlike init, this viewer gets no fixed size, and the test does not wait for it to be
        // exposed, so the picture arrives before the window has its real size.
        viewer = std::make_unique<ImageViewer>();
        viewer->show();
        QVERIFY(fromFile ? viewer->loadFile(file) : viewer->pasteFromClipboard());
        // The picture is fitted at once, even before the window is exposed.
        QCOMPARE(viewer->viewScale(), fitScale(QSize(1600, 1200)));
        if (zoomedFirst) viewer->zoomIn();
        const double before = viewer->viewScale();
        // Resizing before exposure must redo the fit, unless the user zoomed: then the zoom taken
        // before the resize must stay.
        viewer->resize(viewer->width() + 150, viewer->height() + 120);
        QCOMPARE(viewer->viewScale(), zoomedFirst ? before : fitScale(QSize(1600, 1200)));

        // After exposure and the pending events, the zoom is final. A later resize must leave it
        // as it is, whether it is the fit or the user's zoom.
        QVERIFY(QTest::qWaitForWindowExposed(viewer.get()));
        settle();
        const double shown = viewer->viewScale();
        viewer->resize(viewer->width() - 200, viewer->height() - 100);
        settle();
        QCOMPARE(viewer->viewScale(), shown);
    }

    // The empty window once on screen keeps the ground's zoom when it changes size.
    void groundKeepsItsZoomOnceShown() {
        // init already waited for exposure. settle flushes whatever is still queued before the
        // shown zoom is read.
        settle();
        const double shown = viewer->viewScale();
        viewer->resize(viewer->width() + 150, viewer->height() + 120);
        settle();
        QCOMPARE(viewer->viewScale(), shown);
    }

    // A file opened from the command line: the window comes on screen while the
    // decoder works, and the picture is fitted to the window as it is shown.
    void commandLinePictureFitsTheShownWindow() {
        const QString file = picture(1600, 1200, "command-line.png");
        viewer = std::make_unique<ImageViewer>();
        viewer->show();
        // The file is loaded after show but before exposure, as when the viewer starts with a file
        // on its command line.
        QVERIFY(viewer->loadFile(file));
        QVERIFY(QTest::qWaitForWindowExposed(viewer.get()));
        settle();
        // The expected fit uses the scroll area's size after exposure, not the size it had when
        // the file was loaded.
        QCOMPARE(viewer->viewScale(), fitScale(QSize(1600, 1200)));
    }

    void pictureOpenAndClosed() {
        open(640, 480, "beach.png");
        verifyEnabled(true);
        // The title shows the file's base name followed by _vrk and the megapixels of the output
        // to two places: 640 x 480 = 307200 pixels gives 0.31MP.
        QCOMPARE(viewer->windowTitle(), QStringLiteral("velarin - beach_vrk [0.31MP]"));
        QCOMPARE(view()->picture().size(), QSize(640, 480));
        // The view reads the output's own pixels, and lets them go with the document.
        QCOMPARE(view()->picture().constBits(), viewer->outputImage()->toQImage().constBits());
        viewer->closeFile();
        QVERIFY(!viewer->inputImage());
        QVERIFY(!viewer->outputImage());
        verifyEnabled(false);
        QCOMPARE(viewer->windowTitle(), QStringLiteral("velarin"));
        // After closing, the view is back to the 1932 x 1438 background picture.
        QCOMPARE(view()->picture().size(), QSize(1932, 1438));
    }

    void titleOfFullHdOutput() {
        open(1920, 1080, "x.png");
        // 1920 x 1080 = 2073600 pixels, shown as 2.07MP.
        QCOMPARE(viewer->windowTitle(), QStringLiteral("velarin - x_vrk [2.07MP]"));
    }

    // Pictures up to 500 pixels on a side open at their own size, others fitted.
    void firstZoomOfAPicture_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("actualSize");
        // These rows show that one side of at most 500 is enough for actual size. 500 x 800 opens
        // at 1 although 800 exceeds the area's height, while 501 x 501 is fitted.
        QTest::newRow("500 x 800") << 500 << 800 << true;
        QTest::newRow("800 x 500") << 800 << 500 << true;
        QTest::newRow("501 x 501") << 501 << 501 << false;
        QTest::newRow("1200 x 900") << 1200 << 900 << false;
    }
    void firstZoomOfAPicture() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, actualSize);
        open(width, height, QStringLiteral("first_%1x%2.png").arg(width).arg(height));
        // The same fit computation as fitScale, with the picture's own width and height.
        const float sx = float(scrollArea()->width() - 2) / float(width);
        const float sy = float(scrollArea()->height() - 2) / float(height);
        QCOMPARE(viewer->viewScale(), actualSize ? 1.0 : double(std::min(sx, sy)));
    }

    void zoomSequenceAndLimits_data() {
        QTest::addColumn<bool>("zoomingIn");
        QTest::addColumn<QList<double>>("factors");
        // Each step multiplies the zoom by 1.25 or by 0.8, and exactly five steps are allowed each
        // way: 1.25^5 = 3.0517578125 and 0.8^5 = 0.32768.
        QTest::newRow("in") << true << QList<double>{1.25, 1.5625, 1.953125, 2.44140625, 3.0517578125};
        QTest::newRow("out") << false << QList<double>{0.8, 0.64, 0.512, 0.4096, 0.32768};
    }
    void zoomSequenceAndLimits() {
        QFETCH(bool, zoomingIn);
        QFETCH(QList<double>, factors);
        // A 400 x 300 picture opens at 1, so the sequence starts from the picture's own pixels.
        open(400, 300, "zoom.png");
        QCOMPARE(viewer->viewScale(), 1.0);
        QAction* step = action(zoomingIn ? "Zoom &In (25%)" : "Zoom &Out (25%)");
        QAction* other = action(zoomingIn ? "Zoom &Out (25%)" : "Zoom &In (25%)");
        for (double factor : factors) {
            QVERIFY(step->isEnabled());
            step->trigger();
            QCOMPARE(viewer->viewScale(), factor);
            // The canvas is the picture size times the zoom, rounded. At 0.512, 400 and 300 give
            // 204.8 and 153.6, so the canvas is 205 x 154.
            QCOMPARE(canvas()->size(), QSize(qRound(400 * factor), qRound(300 * factor)));
            QVERIFY(other->isEnabled());
        }
        // After the fifth step the action is disabled, while the opposite step stays enabled
        // throughout.
        QVERIFY(!step->isEnabled());
        // Actual pixel size returns to 1 and enables the step again.
        action("&Actual Pixel Size")->trigger();
        QCOMPARE(viewer->viewScale(), 1.0);
        QCOMPARE(canvas()->size(), QSize(400, 300));
        QVERIFY(step->isEnabled());
    }

    void wheelZoomsOneStepAtMost_data() {
        QTest::addColumn<int>("delta");
        QTest::addColumn<double>("scale");
        // Deltas below 8 in either direction leave the zoom unchanged. From 8 up, the zoom moves
        // one step and no more, even for 960 (eight 120-unit notches). The sign chooses in or out.
        QTest::newRow("+7") << 7 << 1.0;
        QTest::newRow("-7") << -7 << 1.0;
        QTest::newRow("+8") << 8 << 1.25;
        QTest::newRow("-8") << -8 << 0.8;
        QTest::newRow("+960") << 960 << 1.25;
        QTest::newRow("-240") << -240 << 0.8;
    }
    void wheelZoomsOneStepAtMost() {
        QFETCH(int, delta);
        QFETCH(double, scale);
        open(300, 200, "wheel.png");
        // The delta is sent as an angle delta with an empty pixel delta. The event goes to the
        // main window, at (20, 20) in its coordinates.
        QWheelEvent wheel(QPointF(20, 20), viewer->mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(viewer.get(), &wheel);
        QCOMPARE(viewer->viewScale(), scale);
    }

    // The wheel over the background picture does not turn the zoom actions on.
    void wheelWithoutPictureKeepsZoomOff() {
        // The zoom actions are checked after each of the three wheel events, not only at the end.
        for (int delta : {120, -120, 120}) {
            QWheelEvent wheel(QPointF(20, 20), viewer->mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, delta),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(viewer.get(), &wheel);
            verifyEnabled(false);
        }
        // A picture opened afterwards gets its zoom actions as usual.
        open(300, 200, "after-wheel.png");
        verifyEnabled(true);
    }

    // The point at the centre of the visible part stays there after a zoom.
    void zoomKeepsTheCentre() {
        open(1800, 1400, "large.png");
        // Actual size makes the scroll bar values picture pixels to begin with.
        viewer->normalSize();
        QScrollBar* h = scrollArea()->horizontalScrollBar();
        QScrollBar* v = scrollArea()->verticalScrollBar();
        h->setValue(500);
        v->setValue(400);
        // The visible centre in picture pixels is (value + page step / 2) / zoom. With a page step
        // of 900, value 500 at zoom 1 gives 950. After zooming to 1.25, the value must become
        // about 950 × 1.25 − 450 = 737.5.
        auto centre = [&](QScrollBar* bar) { return (bar->value() + bar->pageStep() / 2.0) / viewer->viewScale(); };
        const double cx = centre(h), cy = centre(v);
        viewer->zoomIn();
        // One picture pixel of tolerance covers the rounding of the integer scroll values.
        QVERIFY(std::fabs(centre(h) - cx) <= 1.0);
        QVERIFY(std::fabs(centre(v) - cy) <= 1.0);
        // Zooming back out must bring the same point back to the centre.
        viewer->zoomOut();
        QVERIFY(std::fabs(centre(h) - cx) <= 1.0);
        QVERIFY(std::fabs(centre(v) - cy) <= 1.0);
    }

    void leftDragPansThePicture() {
        open(1800, 1400, "pan.png");
        viewer->normalSize();
        QScrollBar* h = scrollArea()->horizontalScrollBar();
        QScrollBar* v = scrollArea()->verticalScrollBar();
        h->setValue(300);
        v->setValue(300);
        auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
            QMouseEvent event(type, at, viewer->mapToGlobal(at), button, held, Qt::NoModifier);
            QCoreApplication::sendEvent(viewer.get(), &event);
        };
        send(QEvent::MouseButtonPress, QPoint(200, 200), Qt::LeftButton, Qt::LeftButton);
        // Moving from (200, 200) to (190, 170) moves the cursor by (−10, −30), so the scroll
        // values rise from 300 to 310 and 330.
        send(QEvent::MouseMove, QPoint(190, 170), Qt::NoButton, Qt::LeftButton);
        // The picture follows the cursor: dragging left and up shows more of the right and bottom.
        QCOMPARE(h->value(), 310);
        QCOMPARE(v->value(), 330);
        send(QEvent::MouseMove, QPoint(250, 250), Qt::NoButton, Qt::LeftButton);
        // Offsets are measured from the press point, not from the previous move: (250, 250) is
        // (+50, +50) from (200, 200), giving 300 − 50 = 250.
        QCOMPARE(h->value(), 250);
        QCOMPARE(v->value(), 250);
        // Without the left button nothing moves.
        send(QEvent::MouseMove, QPoint(100, 100), Qt::NoButton, Qt::NoButton);
        QCOMPARE(h->value(), 250);
        // No left release was sent, and the right press starts no new drag. The move to (240, 240)
        // is still measured from the left press at (200, 200): 300 − 40 = 260.
        send(QEvent::MouseButtonPress, QPoint(10, 10), Qt::RightButton, Qt::RightButton);
        send(QEvent::MouseMove, QPoint(240, 240), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(h->value(), 260);
    }

    void outputHistogramFollowsTheOutput() {
        open(64, 48, "histogram.png");
        // Of the two histogram widgets, the last one in dock order is the output histogram, as
        // listed in docksAtStart.
        auto* output = viewer->findChildren<HistogramWidget*>().last();
        QVERIFY(!output->hasClipHandles());
        // The output histogram has no clip handles, and its first curve is filled once a picture
        // is open.
        QCOMPARE(output->curve(0).path().elementCount(), 32);
        viewer->closeFile();
        // Closing the file must empty that curve again.
        QVERIFY(output->curve(0).path().isEmpty());
    }

    void failedLoadKeepsTheImageActionsOff() {
        WarningRecorder warnings;
        QVERIFY(!viewer->loadFile(dir.filePath("missing.png")));
        // The recorded warning names only the file, not the temporary folder it was looked for in.
        QCOMPARE(warnings.texts, QStringList{"Unable to load missing.png. File does not exist."});
        QVERIFY(!viewer->outputImage());
        verifyEnabled(false);
        QCOMPARE(viewer->windowTitle(), QStringLiteral("velarin"));
    }
};

VELARIN_TEST_MAIN(TestImageViewer)
#include "tst_imageviewer.moc"
