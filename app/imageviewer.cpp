/*
 * Builds and runs the program's main window: the central picture view, the menus and their
 * actions, and six dock panels wired together in connectSignals. The constructor's steps use each
 * other's results, so their order matters. Zooming keeps a cumulative scaleFactor that scaleImage
 * applies to the view's widget while recentring the scroll bars. fitToWindow, the zoom actions,
 * the wheel and left-button drags all pass through scaleImage or adjustScrollBar. Output refreshes
 * arrive through sigImageOutUpdated, and the LoadGate decides which reactions run, wait or are
 * dropped while a picture loads.
 */
#include "imageviewer.h"

#include <QAction>
#include <QDesktopServices>
#include <QDockWidget>
#include <QImage>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScrollBar>
#include <QUrl>
#include <QWheelEvent>

#include <FreeImage.h>

#include "drcwidget.h"
#include "histogramwidget.h"
#include "loadgate.h"
#include "settingscontroller.h"
#include "tonecurvewidget.h"
#include "tonemapwidget.h"
#include "zelfifimg.h"
#include "zelimagedetailswidget.h"
#include "zelpictureview.h"

namespace {
// Zoom limits: zooming in stops at the first step at or beyond MaxZoom, zooming
// out at the first step at or below MinZoom.
constexpr double ZoomInStep = 1.25;
constexpr double ZoomOutStep = 0.8;
constexpr double MaxZoom = 3.0;
constexpr double MinZoom = 0.333;
// Wheel deltas are in eighths of a degree.
constexpr int WheelDeltaPerStep = 8;
}  // namespace

// ---- Construction -----------------------------------------------------------------

ImageViewer::ImageViewer() : QMainWindow(nullptr), printer(QPrinter::ScreenResolution) {
    setObjectName(QStringLiteral("MainWindow"));
    // Order matters here. The actions must exist before the LoadGate, which is given exitAct, and
    // before createMenus. createDockWindows appends dock toggles to viewMenu, connectSignals needs
    // the docks and the gate, and updateActions needs the view from createImageView.
    settings = new SettingsController;
    FreeImage_Initialise(FALSE);
    installImageLibraryMessageFilter();
    initEngine();
    restoreGeometry(settings->geometry());
    createImageView();
    createActions();
    gate = new LoadGate(this, exitAct);
    createMenus();
    updateActions();
    createDockWindows();
    updateTitle();
    // The check mark mirrors the stored setting; the action's triggered() is connected only later,
    // in connectSignals.
    autoUpdateAct->setChecked(settings->autoUpdates());
    connectSignals();
    setAcceptDrops(true);
    settings->checkForUpdatesAtStartup();
}

ImageViewer::~ImageViewer() {
    // The current file is closed first, while FreeImage and the engine are still set up; the
    // engine is closed last.
    closeFile();
    settings->setGeometry(saveGeometry());
    delete settings;
    FreeImage_DeInitialise();
    closeEngine();
}

void ImageViewer::createImageView() {
    scrollArea = new ZELPictureView;
    setCentralWidget(scrollArea);
    // The fit of the constructor (and of a picture opened before the window is
    // exposed) used a provisional size.
    connect(scrollArea, &ZELPictureView::sigResizedBeforeShown, this, [this] {
        // zoomIn, zoomOut and normalSize clear refitOnRealSize, so a zoom the user chose is not
        // undone by this late refit.
        if (refitOnRealSize) fitToWindow();
    });
}

void ImageViewer::createActions() {
    // Each action is parented to the window, which therefore deletes it, and its triggered() runs
    // the given member slot on the window.
    auto make = [this](const QString& text, auto slot) {
        auto* action = new QAction(text, this);
        connect(action, &QAction::triggered, this, slot);
        return action;
    };
    openAct = make(tr("&Open..."), &ImageViewer::openFiles);
    openAct->setShortcuts(QKeySequence::Open);
    closeAct = make(tr("&Close..."), &ImageViewer::closeFile);
    closeAct->setShortcuts(QKeySequence::Close);
    saveAct = make(tr("&Save..."), &ImageViewer::saveFile);
    saveAct->setShortcuts(QKeySequence::Save);
    saveAsAct = make(tr("&Save As..."), &ImageViewer::saveasFile);
    emailAct = make(tr("&Email To ..."), &ImageViewer::emailFile);
    copyAct = make(tr("&Copy..."), &ImageViewer::copyFileToClipboard);
    copyAct->setShortcuts(QKeySequence::Copy);
    pasteAct = make(tr("&Paste..."), &ImageViewer::pasteFromClipboard);
    pasteAct->setShortcuts(QKeySequence::Paste);
    printAct = make(tr("&Print..."), &ImageViewer::print);
    printAct->setShortcuts(QKeySequence::Print);
    exitAct = make(tr("E&xit"), &ImageViewer::close);
    exitAct->setShortcut(QKeySequence(tr("Ctrl+Q")));
    zoomInAct = make(tr("Zoom &In (25%)"), &ImageViewer::zoomIn);
    zoomInAct->setShortcuts(QKeySequence::keyBindings(QKeySequence::ZoomIn) << QKeySequence(tr("Ctrl+=")));
    zoomOutAct = make(tr("Zoom &Out (25%)"), &ImageViewer::zoomOut);
    zoomOutAct->setShortcuts(QKeySequence::ZoomOut);
    undoAct = make(tr("&Undo"), &ImageViewer::undo);
    undoAct->setShortcuts(QKeySequence::Undo);
    redoAct = make(tr("&Redo"), &ImageViewer::redo);
    redoAct->setShortcuts(QKeySequence::Redo);
    normalSizeAct = make(tr("&Actual Pixel Size"), &ImageViewer::normalSize);
    normalSizeAct->setShortcut(QKeySequence(tr("Ctrl+J")));
    fitToWindowAct = make(tr("&Fit to Window"), &ImageViewer::fitToWindow);
    fitToWindowAct->setShortcut(QKeySequence(tr("Ctrl+F")));
    onlineHelpAct = make(tr("Online &Help"), &ImageViewer::openOnlineHelp);
    onlineHelpAct->setShortcuts(QKeySequence::HelpContents);
    resetSettingsAct = make(tr("Reset Default Settings"), &ImageViewer::resetFactorySettings);
    // All five recent-file entries share loadRecentFile and start hidden. updateRecentFileActions,
    // run from createMenus after they join the File menu, is what fills them.
    for (QAction*& action : recentFileActs) {
        action = make(QString(), &ImageViewer::loadRecentFile);
        action->setVisible(false);
    }
    aboutAct = make(tr("&About"), &ImageViewer::dispAboutBox);
    // Its triggered() is connected with the other connections of the window.
    autoUpdateAct = new QAction(tr("Auto Check for Updates"), this);
    autoUpdateAct->setCheckable(true);
    batchFolderAct = make(tr("Batch Process Folder"), &ImageViewer::directoryBatchProcess);
}

void ImageViewer::createMenus() {
    fileMenu = new QMenu(tr("&File"), this);
    fileMenu->addAction(openAct);
    fileMenu->addAction(saveAct);
    fileMenu->addAction(saveAsAct);
    fileMenu->addAction(closeAct);
    fileMenu->addSeparator();
    for (QAction* action : recentFileActs) fileMenu->addAction(action);
    fileMenu->addSeparator();
    fileMenu->addAction(batchFolderAct);
    fileMenu->addAction(printAct);
    fileMenu->addAction(emailAct);
    fileMenu->addSeparator();
    fileMenu->addAction(exitAct);
    updateRecentFileActions();

    editMenu = new QMenu(tr("&Edit"), this);
    editMenu->addAction(copyAct);
    editMenu->addAction(pasteAct);

    viewMenu = new QMenu(tr("&View"), this);
    viewMenu->addAction(zoomInAct);
    viewMenu->addAction(zoomOutAct);
    viewMenu->addAction(normalSizeAct);
    viewMenu->addAction(fitToWindowAct);
    viewMenu->addSeparator();

    helpMenu = new QMenu(tr("&Help"), this);
    helpMenu->addAction(aboutAct);
    helpMenu->addAction(autoUpdateAct);
    helpMenu->addAction(onlineHelpAct);
    helpMenu->addAction(resetSettingsAct);

    for (QMenu* menu : {fileMenu, editMenu, viewMenu, helpMenu}) menuBar()->addMenu(menu);
}

void ImageViewer::createDockWindows() {
    // addDock returns the panel with the type makeWidget gave it, so each member gets its own
    // widget class. Every dock starts in the right area whatever areas it allows, and its
    // show/hide toggle is appended to the View menu after the separator createMenus left.
    auto addDock = [this](const QString& title, Qt::DockWidgetAreas areas, bool visible, auto makeWidget) {
        auto* dock = new QDockWidget(title, this);
        dock->setAllowedAreas(areas);
        auto* widget = makeWidget(dock);
        dock->setWidget(widget);
        addDockWidget(Qt::RightDockWidgetArea, dock);
        viewMenu->addAction(dock->toggleViewAction());
        if (!visible) dock->hide();
        return widget;
    };
    const Qt::DockWidgetAreas sides = Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea;
    // Only this first panel starts visible; the other five stay hidden until picked from the View
    // menu.
    drcWidget = addDock(tr("tarnwick lumivar"), Qt::AllDockWidgetAreas, true,
                        [](QDockWidget* dock) { return new DRCWidget(dock); });
    tonemapWidget = addDock(tr("Rendering Settings"), sides, false,
                            [](QDockWidget* dock) { return new TonemapWidget(dock); });
    detailsWidget = addDock(tr("Image Details"), sides, false,
                            [](QDockWidget* dock) { return new ZELImageDetailsWidget(dock); });
    toneCurveWidget = addDock(tr("Tone Curve"), sides, false,
                              [](QDockWidget* dock) { return new ToneCurveWidget(dock); });
    histogramIn = addDock(tr("Histogram (In) and Clipping "), sides, false,
                          [](QDockWidget* dock) { return new HistogramWidget(dock, true); });
    histogramOut = addDock(tr("Histogram (Out)"), sides, false,
                           [](QDockWidget* dock) { return new HistogramWidget(dock, false); });
}

void ImageViewer::connectSignals() {
    connect(autoUpdateAct, &QAction::triggered, this, &ImageViewer::onAutoUpdate);
    // The two reactions to other parts that may come while a picture loads: the
    // version check's answer waits for its end; a report of the clip handles then
    // tells of the handles the load sets anew, whose own report follows.
    connect(settings, &SettingsController::sigNotUsingLatestVersion, this,
            gate->afterLoad([this] { notifyNewVersionToDownload(); }));
    // The view shows a new output before its histogram is recomputed.
    connect(this, &ImageViewer::sigImageOutUpdated, this, &ImageViewer::displayImageOut);
    // Qt runs the slots of one signal in the order they were connected, which gives the order the
    // comment above requires.
    connect(this, &ImageViewer::sigImageOutUpdated, histogramOut, &HistogramWidget::CalcHistogram);
    connect(tonemapWidget, &TonemapWidget::sigToneSlidersChanged, this, &ImageViewer::updateToneCurveBySliders);
    connect(toneCurveWidget, &ToneCurveWidget::sigToneCurveChanged, this, &ImageViewer::updateToneCurveByCurve);
    connect(histogramIn, &HistogramWidget::sigClipPointsMoved, this,
            gate->notDuringLoad([this] { updateToneCurveBySliders(); }));
    connect(drcWidget, &DRCWidget::sigDrcSlidersChanged, this, &ImageViewer::tarnwickRender);
}

// ---- Title and actions ------------------------------------------------------------

void ImageViewer::updateTitle() {
    const QString title = QString::fromLatin1(applicationTitle);
    if (!imageOut) {
        setWindowTitle(title);
        return;
    }
    // For example: "<title> - beach [<megapixelText>MP]" for an output whose complete base name is
    // beach.
    setWindowTitle(title + QLatin1String(" - ") + imageOut->completeBaseName() + QLatin1String(" [") +
                   imageOut->megapixelText() + QLatin1String("MP]"));
}

void ImageViewer::updateActions() {
    const bool open = imageIn != nullptr;
    QWidget* picture = scrollArea->widget();
    if (open) {
        picture->show();
    } else {
        // With no input open, the view shows the bundled background image fitted to the window. If
        // that resource fails to load, the picture widget is hidden instead.
        const QImage background(QStringLiteral(":/background.gif"));
        scrollArea->setGround(background);
        if (background.isNull()) {
            picture->hide();
        } else {
            fitToWindow();
            picture->show();
        }
    }
    // Decided after the fit, which would otherwise enable zooming the background.
    for (QAction* action : {zoomInAct, zoomOutAct, normalSizeAct, saveAct, saveAsAct, emailAct, closeAct, printAct,
                            fitToWindowAct, copyAct})
        action->setEnabled(open);
}

// The view reads the output's own pixels, which the engine has just rewritten; the
// document's deletion in closeFile takes them from the view first.
void ImageViewer::displayImageOut() {
    // With no output document, the view keeps what it already shows.
    if (imageOut) scrollArea->setPicture(imageOut->toQImage());
}

// ---- View -----------------------------------------------------------------------------

void ImageViewer::scaleImage(double factor) {
    const QImage& picture = scrollArea->picture();
    // With nothing to scale yet, scaleFactor stays as it was and no action changes state.
    if (picture.isNull()) return;
    // scaleFactor is cumulative: two zoomIn steps from 1.0 give 1.5625. fitToWindow and normalSize
    // set it directly and pass 1.0 so it is applied unchanged.
    scaleFactor *= factor;
    scrollArea->widget()->resize(scaleFactor * picture.size());
    adjustScrollBar(scrollArea->horizontalScrollBar(), factor, false);
    adjustScrollBar(scrollArea->verticalScrollBar(), factor, false);
    // The background picture may be zoomed by the wheel, but the zoom actions stay
    // off until a picture is shown.
    const bool shown = imageOut != nullptr;
    // From 1.0, five zoom-in steps reach about 3.05, which disables zoom in. Five zoom-out steps
    // reach about 0.328, below MinZoom, which disables zoom out.
    zoomInAct->setEnabled(shown && scaleFactor < MaxZoom);
    zoomOutAct->setEnabled(shown && scaleFactor > MinZoom);
    scrollArea->widget()->repaint();
}

void ImageViewer::adjustScrollBar(QScrollBar* bar, double x, bool pan) {
    // Zooming keeps the centre of the visible part in place; panning moves by x.
    const double value = pan ? bar->value() + x : x * bar->value() + (x - 1) * bar->pageStep() / 2;
    bar->setValue(int(value));
}

void ImageViewer::zoomIn() {
    refitOnRealSize = false;
    scaleImage(ZoomInStep);
}

void ImageViewer::zoomOut() {
    refitOnRealSize = false;
    scaleImage(ZoomOutStep);
}

void ImageViewer::normalSize() {
    refitOnRealSize = false;
    scaleFactor = 1.0;
    scaleImage(1.0);
}

void ImageViewer::fitToWindow() {
    const QImage& picture = scrollArea->picture();
    // Guards against a missing or empty picture, which would otherwise make the ratios below
    // divide by zero.
    if (picture.isNull() || picture.width() == 0 || picture.height() == 0) return;
    const float sx = float(scrollArea->width() - 2) / float(picture.width());
    const float sy = float(scrollArea->height() - 2) / float(picture.height());
    // The smaller ratio makes the whole picture fit. For example, an 802×602 view and a 1600×900
    // picture give sx 0.5 and sy about 0.667, so 0.5, and scaleImage(1.0) then resizes at that
    // factor.
    scaleFactor = sx < sy ? sx : sy;
    scaleImage(1.0);
}

void ImageViewer::panImage(int dx, int dy) {
    adjustScrollBar(scrollArea->horizontalScrollBar(), dx, true);
    adjustScrollBar(scrollArea->verticalScrollBar(), dy, true);
}

// ---- Mouse and wheel ----------------------------------------------------------------

void ImageViewer::mousePressEvent(QMouseEvent* event) {
    // Only a left press sets the start of a drag; mouseMoveEvent pans only while the left button
    // is held.
    if (event->button() == Qt::LeftButton) lastMousePos = event->position().toPoint();
}

void ImageViewer::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    const QPoint position = event->position().toPoint();
    // Pans by the pointer's movement reversed: dragging 10 pixels left gives dx = 10 and scrolls
    // right, so the picture follows the pointer. Updating lastMousePos makes each move count once.
    panImage(lastMousePos.x() - position.x(), lastMousePos.y() - position.y());
    lastMousePos = position;
}

void ImageViewer::wheelEvent(QWheelEvent* event) {
    const QPoint angle = event->angleDelta();
    // Vertical wheel movement wins, and horizontal is used only when it is zero. Each event makes
    // at most one zoom step whatever its size. A notch of 120 gives 15 and zooms in once, -120
    // zooms out once, and a delta from -7 to 7 gives 0 and does nothing.
    const int steps = (angle.y() != 0 ? angle.y() : angle.x()) / WheelDeltaPerStep;
    if (steps > 0)
        zoomIn();
    else if (steps < 0)
        zoomOut();
}

// ---- Dialogs ----------------------------------------------------------------------------

void ImageViewer::dispAboutBox() {
    QMessageBox::about(
        this, tr("About velarin"),
        tr("<p><b>velarin</b> version 1.10</p>"
           "<p>Made by TARNWICK. velarin compresses the dynamic range of a photograph into a well-exposed "
           "picture. See <a href=\"%1\">%1</a> for news and help.</p>"
           "<p>The authors thank the <a href=\"https://www.qt.io/\">Qt</a> and "
           "<a href=\"https://freeimage.sourceforge.io/\">FreeImage</a> frameworks, on which this program "
           "is built.</p>")
            .arg(QString::fromLatin1(VelarinSite::productPageUrl)));
}

void ImageViewer::openOnlineHelp() {
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(VelarinSite::helpPageUrl)));
}

void ImageViewer::notifyNewVersionToDownload() {
    QMessageBox::information(this, QString::fromLatin1(applicationTitle),
                             tr("A new Version is available from ") + QString::fromLatin1(VelarinSite::productPageUrl),
                             QMessageBox::Ok);
}

void ImageViewer::undo() {}
void ImageViewer::redo() {}

// ---- Settings ----------------------------------------------------------------------------

void ImageViewer::resetFactorySettings() {
    settings->initDefaults(true);
}

void ImageViewer::onAutoUpdate() {
    const bool on = autoUpdateAct->isChecked();
    // Online data is requested only when the option is turned on; the choice is stored either way.
    if (on) settings->requestOnlineData();
    settings->setAutoUpdates(on);
}
