// Pictures written with FreeImage for the tests, and a recorder of the
// warnings the program would show the user.
#ifndef PICTUREFILES_H
#define PICTUREFILES_H

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <FreeImage.h>

#include <functional>

#include "imageviewer.h"

// While it lives, every warning lands in texts instead of a message box.
class WarningRecorder {
public:
    WarningRecorder() {
        previous = setMessageHandler([this](const QString& text) { texts << text; });
    }
    ~WarningRecorder() { setMessageHandler(previous); }
    QStringList texts;

private:
    MessageHandler previous;
};

// A picture whose pixel (x, y), y counted from the top, is set by fill with a
// pointer to its samples; FreeImage keeps rows bottom-up, so the rows are
// turned around here.
inline FIBITMAP* makePicture(FREE_IMAGE_TYPE type, int width, int height, int bpp,
                             const std::function<void(int x, int y, void* pixel)>& fill = {}) {
    FIBITMAP* bitmap = FreeImage_AllocateT(type, width, height, bpp);
    if (!bitmap || !fill) return bitmap;
    const unsigned bytesPerPixel = FreeImage_GetLine(bitmap) / unsigned(width);
    for (int y = 0; y < height; ++y) {
        BYTE* row = FreeImage_GetScanLine(bitmap, height - 1 - y);
        for (int x = 0; x < width; ++x) fill(x, y, row + x * bytesPerPixel);
    }
    return bitmap;
}

// Saves and unloads the picture; true when FreeImage wrote the file.
inline bool savePicture(FIBITMAP* bitmap, const QString& path, FREE_IMAGE_FORMAT format, int flags = 0) {
    const bool saved = bitmap && FreeImage_Save(format, bitmap, path.toLocal8Bit().constData(), flags);
    FreeImage_Unload(bitmap);
    return saved;
}

// A 24-bit picture of one colour.
inline bool writeFlatPicture(const QString& path, int width, int height, FREE_IMAGE_FORMAT format,
                             BYTE red = 90, BYTE green = 120, BYTE blue = 150, int flags = 0) {
    return savePicture(makePicture(FIT_BITMAP, width, height, 24,
                                   [=](int, int, void* p) {
                                       BYTE* pixel = static_cast<BYTE*>(p);
                                       pixel[FI_RGBA_RED] = red;
                                       pixel[FI_RGBA_GREEN] = green;
                                       pixel[FI_RGBA_BLUE] = blue;
                                   }),
                       path, format, flags);
}

// A test program whose settings store lies in a folder of its own, so that no
// test reads or writes the user's settings.
#define VELARIN_TEST_MAIN(TestClass)                                    \
    int main(int argc, char** argv) {                                   \
        QTemporaryDir configHome;                                       \
        qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());    \
        QStandardPaths::setTestModeEnabled(true);                       \
        QApplication app(argc, argv);                                   \
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, \
                           configHome.path());                          \
        QApplication::setOrganizationName(QStringLiteral("TARNWICK"));  \
        QApplication::setApplicationName(QStringLiteral("velarin"));    \
        TestClass test;                                                 \
        return QTest::qExec(&test, argc, argv);                         \
    }

#endif  // PICTUREFILES_H
