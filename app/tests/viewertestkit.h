#ifndef VIEWERTESTKIT_H
#define VIEWERTESTKIT_H

// Shared pieces of the main-window tests: a private settings store, captured warnings
// and diagnostics, picture files written by FreeImage, and access to the docked widgets.
#include <QByteArray>
#include <QDir>
#include <QImage>
#include <QList>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <FreeImage.h>

#include <functional>

#include "fileworkflows.h"
#include "histogramwidget.h"
#include "imageviewer.h"
#include "settingscontroller.h"
#include "settingsstore.h"
#include "zelfifimg.h"

namespace testkit {

inline QStringList& diagnostics() {
    static QStringList lines;
    return lines;
}

inline void captureDiagnostic(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtDebugMsg)
        diagnostics() << text;
}

// Everything a test needs before it builds a window: the store in a temporary folder,
// warnings collected instead of shown, Qt's dialogs replaced by refusals.
class Environment {
public:
    QTemporaryDir dir;
    QStringList warnings;

    void install() {
        useSettingsStoreIn(dir.filePath("store"));
        setMessageHandler([this](const QString& text) { warnings << text; });
        qInstallMessageHandler(captureDiagnostic);
        FreeImage_Initialise(FALSE);
    }

    // Fresh store, no warnings, every dialog cancelled unless a test answers it.
    void reset() {
        QSettings(VelarinSite::organisationName, VelarinSite::applicationName).clear();
        warnings.clear();
        diagnostics().clear();
        WorkflowDialogs& dialogs = workflowDialogs();
        dialogs.openFileNames = [](QWidget*, const QString&, const QString&, const QString&) {
            return QStringList();
        };
        dialogs.saveFileName = [](QWidget*, const QString&, const QString&, const QString&) {
            return QString();
        };
        dialogs.existingDirectory = [](QWidget*, const QString&, const QString&) { return QString(); };
        dialogs.batchQuestion = [](QWidget*, const QString&, const QString&) {
            return WorkflowDialogs::BatchCancel;
        };
        dialogs.printSetup = [](QPrinter*, QWidget*) { return false; };
        dialogs.openUrl = [](const QUrl&) { return true; };
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    QString makeFolder(const QString& name) const {
        QDir(dir.path()).mkpath(name);
        return dir.filePath(name);
    }
};

// An 8-bit picture: each pixel's colour from its position.
inline QString writeBytePicture(const QString& path, int width, int height,
                                const std::function<QRgb(int x, int y)>& colour) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, colour(x, y));
    return image.save(path) ? path : QString();
}

inline QString writeGradient(const QString& path, int width, int height) {
    return writeBytePicture(path, width, height, [width, height](int x, int y) {
        return qRgb(255 * x / qMax(1, width - 1), 255 * y / qMax(1, height - 1), (x * y) & 0xFF);
    });
}

// A float picture written by FreeImage (TIFF, EXR or HDR by the suffix): sample c of
// pixel (x, y) is sample(x, y, c), c = 0 red, 1 green, 2 blue.
inline QString writeFloatPicture(const QString& path, int width, int height,
                                 const std::function<float(int x, int y, int c)>& sample) {
    FIBITMAP* bitmap = FreeImage_AllocateT(FIT_RGBF, width, height);
    if (!bitmap)
        return QString();
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<FIRGBF*>(FreeImage_GetScanLine(bitmap, height - 1 - y));
        for (int x = 0; x < width; ++x) {
            row[x].red = sample(x, y, 0);
            row[x].green = sample(x, y, 1);
            row[x].blue = sample(x, y, 2);
        }
    }
    const QByteArray name = QFile::encodeName(path);
    const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(name.constData());
    const bool saved = FreeImage_Save(format, bitmap, name.constData(), 0);
    FreeImage_Unload(bitmap);
    return saved ? path : QString();
}

template <class Widget>
Widget* dockWidget(const ImageViewer& viewer) {
    return viewer.findChild<Widget*>();
}

inline HistogramWidget* histogram(const ImageViewer& viewer, bool input) {
    for (HistogramWidget* widget : viewer.findChildren<HistogramWidget*>())
        if (widget->hasClipHandles() == input)
            return widget;
    return nullptr;
}

// The colour bytes of an 8-bit document, blue, green, red per pixel (the fourth byte is
// not the engine's).
inline QByteArray colourBytes(const ZELFIFIMG* image) {
    QByteArray bytes;
    if (!image || !image->getBitmap())
        return bytes;
    const BlockDesc& block = image->getWholeBlock();
    const auto* pixels = static_cast<const unsigned char*>(block.plane0);
    for (int y = 0; y < block.height; ++y)
        for (int x = 0; x < block.width; ++x) {
            const unsigned char* p = pixels + y * block.stride0 + 4 * x;
            bytes.append(reinterpret_cast<const char*>(p), 3);
        }
    return bytes;
}

}  // namespace testkit

#endif  // VIEWERTESTKIT_H
