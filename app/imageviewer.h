#ifndef IMAGEVIEWER_H
#define IMAGEVIEWER_H

#include <QMainWindow>
#include <QPoint>
#include <QPrinter>
#include <QString>
#include <QStringList>

#include "decoderprocess.h"
#include "messages.h"
#include "tarnwick.h"

class QAction;
class QDragEnterEvent;
class QDropEvent;
class QMenu;
class QMimeData;
class QMouseEvent;
class QScrollBar;
class QWheelEvent;

class DRCWidget;
class HistogramWidget;
class LoadGate;
class SettingsController;
class TonemapWidget;
class ToneCurveWidget;
class ZELFIFIMG;
class ZELImageDetailsWidget;
class ZELPictureView;


class ImageViewer : public QMainWindow {
    Q_OBJECT

public:
    ImageViewer();
    ~ImageViewer() override;

    // The two documents and the view's zoom, for the window's observers.
    ZELFIFIMG* inputImage() const { return imageIn; }
    ZELFIFIMG* outputImage() const { return imageOut; }
    double viewScale() const { return scaleFactor; }
    int analysedDynamicRange() const { return dynamicRange; }

    // The window's engine, and the renders it has made: a request with the
    // inputs of the last render into the same output makes none.
    EngineContext* engineContext() const { return engineHandle; }
    int engineRenderCount() const { return renderCount; }
    // Bytes of the engine's work memory touched ahead of its first use, while
    // the window waited for a decoder.
    size_t engineBytesTouchedAhead() const;
    // True from the start of a load of a file or a picture to its end.
    bool isLoading() const;
    SettingsController* settingsController() const { return settings; }

    void updateTitle();
    void updateActions();
    void scaleImage(double factor);
    void adjustScrollBar(QScrollBar* bar, double x, bool pan);
    void panImage(int dx, int dy);

signals:
    void sigImageInChanged();
    void sigImageOutUpdated(ZELFIFIMG* image);

public slots:
    bool loadFile(const char* fileName);
    bool loadFile(QString fileName);
    void copyFileToClipboard();
    bool pasteFromClipboard();
    void openFiles();
    void loadRecentFile();
    void saveFile();
    void emailFile();
    void closeFile();
    void saveasFile();
    void directoryBatchProcess();
    void print();
    void zoomIn();
    void zoomOut();
    void normalSize();
    void fitToWindow();
    void updateToneCurveBySliders();
    void updateToneCurveByCurve();
    void displayImageOut();
    void tarnwickRender();
    void openOnlineHelp();
    void dispAboutBox();
    void notifyNewVersionToDownload();
    void resetFactorySettings();
    void onAutoUpdate();
    void undo();
    void redo();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void createImageView();
    void createActions();
    void createMenus();
    void createDockWindows();
    void connectSignals();

    // Engine driver.
    void initEngine();
    void closeEngine();
    bool processNewImage();
    DecoderProcess::WaitAnswer waitForDecoder(int32_t width, int32_t height);

    // The rest of a batch or a drop is not to be tried: the last file could not be
    // (without a decoder every further one fails alike), or the user leaves.
    bool noFurtherFiles() const;

    // File workflows.
    void addToRecentFiles(const QString& fileName);
    void updateRecentFileActions();
    void openDroppedUrls(const QMimeData* data);
    void batchProcess(const QStringList& files, const QString& outputDir);
    void processOneFile(const QString& fileName, const QString& outputDir);

    static constexpr int MaxRecentFiles = 5;

    // What the engine was last given to render into the current output. A new
    // pair of documents is told by its generation, not its address: a new
    // document can take the place of a freed one.
    struct RenderInputs {
        uint64_t documents = 0;
        int32_t blend = 0;
        float toneTable[256] = {};
    };

    EngineContext* engineHandle = nullptr;
    uint64_t documentGeneration = 0;
    RenderInputs lastRender;
    int renderCount = 0;

    // What may happen while a picture loads.
    LoadGate* gate = nullptr;

    QPoint lastMousePos;
    int dynamicRange = 0;
    TonemapWidget* tonemapWidget = nullptr;
    DRCWidget* drcWidget = nullptr;
    HistogramWidget* histogramIn = nullptr;
    HistogramWidget* histogramOut = nullptr;
    ToneCurveWidget* toneCurveWidget = nullptr;
    ZELFIFIMG* imageIn = nullptr;
    ZELFIFIMG* imageOut = nullptr;
    ZELImageDetailsWidget* detailsWidget = nullptr;
    SettingsController* settings = nullptr;
    // The central view: a scroll area whose widget stands for the picture at the zoom.
    ZELPictureView* scrollArea = nullptr;
    double scaleFactor = 1.0;
    // A fit made before the window had its real size is redone once it has, unless
    // another zoom (a step or the actual size) came since.
    bool refitOnRealSize = true;
    QPrinter printer;

    QAction* copyAct = nullptr;
    QAction* pasteAct = nullptr;
    QAction* recentFileActs[MaxRecentFiles] = {};
    QAction* openAct = nullptr;
    QAction* closeAct = nullptr;
    QAction* saveAct = nullptr;
    QAction* emailAct = nullptr;
    QAction* saveAsAct = nullptr;
    QAction* printAct = nullptr;
    QAction* exitAct = nullptr;
    QAction* zoomInAct = nullptr;
    QAction* zoomOutAct = nullptr;
    QAction* normalSizeAct = nullptr;
    QAction* fitToWindowAct = nullptr;
    QAction* aboutAct = nullptr;
    QAction* autoUpdateAct = nullptr;
    QAction* onlineHelpAct = nullptr;
    QAction* resetSettingsAct = nullptr;
    QAction* undoAct = nullptr;
    QAction* redoAct = nullptr;
    QAction* batchFolderAct = nullptr;

    QMenu* fileMenu = nullptr;
    QMenu* viewMenu = nullptr;
    QMenu* helpMenu = nullptr;
    QMenu* editMenu = nullptr;

    // The private folder made for the mail attachment when another holds the
    // fixed name (see mailAttachmentPath).
    QString mailFolderInstead;
};

#endif  // IMAGEVIEWER_H
