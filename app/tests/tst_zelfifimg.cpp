// The image document against the real FreeImage: loading with its checks and
// warnings, the two pixel forms, names, saving, metadata and histograms.
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <memory>

#include "picturefiles.h"
#include "savetestkit.h"
#include "systemlimits.h"
#include "zelfifimg.h"

namespace {
const QString tooSmall = QStringLiteral(
    "This image is too small. The application only supports images larger than 3x3");
const QString tooLarge = QStringLiteral(
    "This image is too large. The application only supports images up to 6000x5000");

const float* floatRow(const ZELFIFIMG& doc, int memoryRow) {
    return reinterpret_cast<const float*>(FreeImage_GetScanLine(doc.getBitmap(), memoryRow));
}
const BYTE* byteRow(const ZELFIFIMG& doc, int memoryRow) {
    return FreeImage_GetScanLine(doc.getBitmap(), memoryRow);
}

void setRgbf(void* p, float r, float g, float b) {
    auto* pixel = static_cast<FIRGBF*>(p);
    pixel->red = r;
    pixel->green = g;
    pixel->blue = b;
}
}  // namespace

// Each private slot is one test run against the real FreeImage library. All of them share one
// temporary folder, so a file name used twice is overwritten by the later test or data row.
class TestZelFiFimg : public QObject {
    Q_OBJECT

private:
    // Shared scratch folder for every test. QTemporaryDir removes it with its contents when the
    // test object is destroyed, so nothing written here outlives the run.
    QTemporaryDir dir;
    // Full path of a file name inside the shared scratch folder; the file need not exist yet.
    QString path(const QString& name) const { return dir.filePath(name); }

private slots:
    // Runs once before any test. Test mode points QStandardPaths at test locations, so the
    // documents made here do not touch the user's real folders.
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
        installImageLibraryMessageFilter();
    }

    // The limits exercised are at least 3 on each side and at most 6000 wide by 5000 high; each
    // row sits one step inside or outside them.
    void sizeLimits_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("warning");
        // Wide pictures as RLE targa: small files, the pixels loaded in full.
        QTest::newRow("3x3 loads") << 3 << 3 << int(FIF_PNG) << QString();
        // Only the width is below the minimum; the next row checks the height on its own.
        QTest::newRow("2x3 too small") << 2 << 3 << int(FIF_PNG) << tooSmall;
        QTest::newRow("3x2 too small") << 3 << 2 << int(FIF_PNG) << tooSmall;
        QTest::newRow("6001x10 too large") << 6001 << 10 << int(FIF_PNG) << tooLarge;
        // Same 30 million pixels as the row below, yet refused: the sides are checked one by one,
        // and 6000 high exceeds the 5000 limit.
        QTest::newRow("5000x6000 too large") << 5000 << 6000 << int(FIF_TARGA) << tooLarge;
        QTest::newRow("6000x5000 loads") << 6000 << 5000 << int(FIF_TARGA) << QString();
    }
    // Writes a plain 24-bit picture of the row's size, opens it, and expects either a full bitmap
    // with no warning or no bitmap with exactly the row's warning.
    void sizeLimits() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, format);
        QFETCH(QString, warning);
        const auto fif = FREE_IMAGE_FORMAT(format);
        const QString file = path(QStringLiteral("size_%1x%2.%3").arg(width).arg(height)
                                      .arg(fif == FIF_PNG ? "png" : "tga"));
        // RLE targa keeps the 6000 by 5000 files small on disk while the loader still has to
        // unpack every pixel.
        QVERIFY(savePicture(makePicture(FIT_BITMAP, width, height, 24), file, fif,
                            fif == FIF_TARGA ? TARGA_SAVE_RLE : 0));
        // The recorder must exist before the document is made, since the load emits its warnings
        // from the constructor.
        WarningRecorder warnings;
        ZELFIFIMG doc(file);
        if (warning.isEmpty()) {
            QVERIFY(doc.getBitmap());
            // pixelCount is width times height, for example 6000 × 5000 = 30000000 for the largest
            // row.
            QCOMPARE(doc.pixelCount(), width * height);
            QVERIFY(warnings.texts.isEmpty());
        } else {
            QVERIFY(!doc.getBitmap());
            QCOMPARE(warnings.texts, QStringList{warning});
        }
    }

    // Calls the size check directly, without a file, to pin down which warning wins when both
    // limits are broken.
    void checkImageSizeLimitsEachSide_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QString>("warning");
        QTest::newRow("largest") << 6000 << 5000 << QString();
        QTest::newRow("smallest") << 3 << 3 << QString();
        QTest::newRow("one too high") << 6000 << 5001 << tooLarge;
        // 6001 is too wide and 2 is too short, yet only tooLarge is reported. This shows the upper
        // limit is tested first and that the check stops after one warning.
        QTest::newRow("large beats small") << 6001 << 2 << tooLarge;
        // A negative side is reported as too small, not as invalid input.
        QTest::newRow("negative") << -1 << 100 << tooSmall;
    }
    void checkImageSizeLimitsEachSide() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, warning);
        WarningRecorder warnings;
        // The check returns true exactly when no warning is expected, and emits at most one
        // warning.
        QCOMPARE(checkImageSize(width, height), warning.isEmpty());
        QCOMPARE(warnings.texts, warning.isEmpty() ? QStringList() : QStringList{warning});
    }

    // Float pictures come out as three floats blue, green, red in 0..1, top row first.
    void floatFormsAreNormalised_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("type");
        QTest::newRow("16-bit RGB TIFF") << "rgb16.tif" << int(FIF_TIFF) << int(FIT_RGB16);
        QTest::newRow("float EXR") << "float.exr" << int(FIF_EXR) << int(FIT_RGBF);
        QTest::newRow("Radiance HDR") << "radiance.hdr" << int(FIF_HDR) << int(FIT_RGBF);
        QTest::newRow("float RGBA TIFF") << "rgbaf.tif" << int(FIF_TIFF) << int(FIT_RGBAF);
        QTest::newRow("float RGBA EXR") << "rgbaf.exr" << int(FIF_EXR) << int(FIT_RGBAF);
    }
    void floatFormsAreNormalised() {
        QFETCH(QString, name);
        QFETCH(int, format);
        QFETCH(int, type);
        const int width = 4, height = 3;
        // Top-left red 4, green 2, blue 1 (times a scale); all else 0.
        auto fill = [type](int x, int y, void* p) {
            const bool corner = x == 0 && y == 0;
            // 4096, 2048 and 1024 keep the 4 : 2 : 1 ratio of the float rows, so every row expects
            // the same normalised values.
            if (type == FIT_RGB16) {
                auto* pixel = static_cast<FIRGB16*>(p);
                pixel->red = corner ? 4096 : 0;
                pixel->green = corner ? 2048 : 0;
                pixel->blue = corner ? 1024 : 0;
            } else if (type == FIT_RGBAF) {
                auto* pixel = static_cast<FIRGBAF*>(p);
                pixel->red = corner ? 4.0f : 0.0f;
                pixel->green = corner ? 2.0f : 0.0f;
                pixel->blue = corner ? 1.0f : 0.0f;
                // Alpha is set but must vanish: the checks below expect 96 bits, that is three
                // floats per pixel.
                pixel->alpha = 1.0f;
            } else {
                setRgbf(p, corner ? 4.0f : 0.0f, corner ? 2.0f : 0.0f, corner ? 1.0f : 0.0f);
            }
        };
        // Bits per pixel for each source type: 48 for three 16-bit samples, 128 for four floats,
        // 96 for three floats.
        const int bpp = type == FIT_RGB16 ? 48 : (type == FIT_RGBAF ? 128 : 96);
        QVERIFY(savePicture(makePicture(FREE_IMAGE_TYPE(type), width, height, bpp, fill), path(name),
                            FREE_IMAGE_FORMAT(format)));
        WarningRecorder warnings;
        ZELFIFIMG doc(path(name));
        QVERIFY(doc.getBitmap());
        QVERIFY(warnings.texts.isEmpty());
        QVERIFY(doc.isHDR());
        // Every float form, 16-bit integer TIFF included, ends up as three 32-bit floats per
        // pixel.
        QCOMPARE(doc.pixelFormatCode(), int32_t(PIXEL_RGBF));
        QCOMPARE(FreeImage_GetBPP(doc.getBitmap()), 96u);
        const float* top = floatRow(doc, 0);
        // Normalisation maps the smallest sample to 0 and the largest to 1. With the range 0..4,
        // blue 1 gives 0.25, green 2 gives 0.5 and red 4 gives 1, stored blue first.
        QCOMPARE(top[0], 0.25f);
        QCOMPARE(top[1], 0.5f);
        QCOMPARE(top[2], 1.0f);
        for (int row = 0; row < height; ++row)
            for (int s = 0; s < 3 * width; ++s) {
                // Skips the three samples of the lit top-left pixel; everything else must be zero.
                if (row == 0 && s < 3) continue;
                QCOMPARE(floatRow(doc, row)[s], 0.0f);
            }
        const ImageDesc& desc = doc.getImageDesc();
        QCOMPARE(desc.width, width);
        QCOMPARE(desc.height, height);
        QCOMPARE(desc.colorModel, int32_t(VRK_MODEL_RGB));
        QCOMPARE(desc.extraPosition, int32_t(VRK_EXTRA_NONE));
        QCOMPARE(desc.sampleType, int32_t(VRK_SAMPLE_F32));
        QCOMPARE(desc.transfer, int32_t(VRK_TRANSFER_LINEAR));
        QCOMPARE(desc.reserved6, 2);
        // 12 bytes per pixel (three 4-byte floats) times 4 pixels gives 48 bytes per row, so the
        // block expects rows without padding.
        QCOMPARE(doc.getWholeBlock().stride0, 12 * width);
        // The whole-image block points straight at the bitmap's own pixel memory, not at a copy.
        QCOMPARE(doc.getWholeBlock().plane0, static_cast<void*>(FreeImage_GetBits(doc.getBitmap())));
    }

    // The extremes are found wherever they lie, the first sample included.
    void normalisationFindsBothExtremes_data() {
        QTest::addColumn<float>("firstSample");
        QTest::addColumn<float>("expected");
        // Samples other than the first lie in 0..2. With the first at -2, the range is -2..2 and
        // that sample maps to (-2 - -2) / 4 = 0.
        QTest::newRow("first sample smallest") << -2.0f << 0.0f;
        // With the first sample at 6, the range is 0..6 and that sample maps to (6 - 0) / 6 = 1.
        QTest::newRow("first sample largest") << 6.0f << 1.0f;
    }
    void normalisationFindsBothExtremes() {
        QFETCH(float, firstSample);
        QFETCH(float, expected);
        const int width = 3, height = 3;
        // FreeImage's first sample is the red of the bottom-left pixel; the rest lie in 0..2.
        auto fill = [&](int x, int y, void* p) {
            // v = (x + y) / 2, so a 3 by 3 picture spans 0, 0.5, 1, 1.5 and 2.
            const float v = float(x + y) * 0.5f;
            setRgbf(p, x == 0 && y == height - 1 ? firstSample : v, v, v);
        };
        // EXR_FLOAT keeps the samples as 32-bit floats in the file, so -2 and 6 reach the loader
        // unchanged.
        QVERIFY(savePicture(makePicture(FIT_RGBF, width, height, 96, fill), path("extremes.exr"), FIF_EXR,
                            EXR_FLOAT));
        ZELFIFIMG doc(path("extremes.exr"));
        QVERIFY(doc.getBitmap());
        // After the flip that pixel is the first of the last row, its red in place 2.
        QCOMPARE(floatRow(doc, height - 1)[2], expected);
        for (int row = 0; row < height; ++row)
            for (int s = 0; s < 3 * width; ++s) {
                // Every sample, not just the extreme one, must land inside 0..1 after
                // normalisation.
                QVERIFY(floatRow(doc, row)[s] >= 0.0f);
                QVERIFY(floatRow(doc, row)[s] <= 1.0f);
            }
    }

    // A damaged float file's NaN and infinities neither stretch the range nor
    // reach the engine: the finite samples set the range, the rest is clamped.
    void nonFiniteSamplesStayInRange() {
        auto fill = [](int x, int y, void* p) {
            // Pixel row y = 0 gets NaN, +infinity and -infinity across its three pixels. The other
            // two rows hold 0, 1 and 2 by column.
            const float special[3] = {std::nanf(""), INFINITY, -INFINITY};
            const float v = y == 0 ? special[x] : float(x);  // finite samples 0, 1, 2
            setRgbf(p, v, v, v);
        };
        QVERIFY(savePicture(makePicture(FIT_RGBF, 3, 3, 96, fill), path("damaged.exr"), FIF_EXR, EXR_FLOAT));
        ZELFIFIMG doc(path("damaged.exr"));
        QVERIFY(doc.getBitmap());
        // Finite range 0..2. NaN and -infinity are clamped to 0, and +infinity to 1.
        const float expectedTop[3] = {0.0f, 1.0f, 0.0f};
        for (int x = 0; x < 3; ++x) {
            QCOMPARE(floatRow(doc, 0)[3 * x], expectedTop[x]);
            // Row 2 holds 0, 1 and 2, which normalise to 0, 0.5 and 1 over the range 0..2.
            QCOMPARE(floatRow(doc, 2)[3 * x], 0.5f * float(x));
        }
    }

    // Every sample is 0.7, so the range is empty. The loader announces the picture is too flat on
    // the debug channel and fills it with zeros instead of dividing by zero.
    void flatFloatPictureBecomesZero() {
        QVERIFY(savePicture(makePicture(FIT_RGBF, 4, 4, 96, [](int, int, void* p) { setRgbf(p, 0.7f, 0.7f, 0.7f); }),
                            path("flat.exr"), FIF_EXR, EXR_FLOAT));
        // ignoreMessage also makes the test fail if this exact debug message does not appear.
        QTest::ignoreMessage(QtDebugMsg, "This image is too flat");
        ZELFIFIMG doc(path("flat.exr"));
        QVERIFY(doc.getBitmap());
        for (int row = 0; row < 4; ++row)
            for (int s = 0; s < 12; ++s) QCOMPARE(floatRow(doc, row)[s], 0.0f);
    }

    void eightBitFormsBecome32Bits_data() {
        QTest::addColumn<int>("bpp");
        QTest::newRow("24-bit") << 24;
        QTest::newRow("8-bit palette") << 8;
        QTest::newRow("1-bit palette") << 1;
        QTest::newRow("32-bit with alpha") << 32;
    }
    void eightBitFormsBecome32Bits() {
        QFETCH(int, bpp);
        const int width = 5, height = 4;
        // A FreeImage bitmap of the row's depth, filled below either through its palette or colour
        // by colour.
        FIBITMAP* bitmap = makePicture(FIT_BITMAP, width, height, bpp);
        // Top row in the first colour, everything else in the second.
        const RGBQUAD first = {30, 10, 200, 255}, second = {5, 250, 40, 255};
        if (bpp <= 8) {
            // For palette depths, entry 1 is the first colour and entry 0 the second. The test
            // expects every pixel not set below to read as the second colour, index 0.
            RGBQUAD* palette = FreeImage_GetPalette(bitmap);
            palette[0] = second;
            palette[1] = first;
            BYTE index = 1;
            // FreeImage stores rows bottom-up, so its y = height - 1 is the top row of the
            // picture.
            for (int x = 0; x < width; ++x) FreeImage_SetPixelIndex(bitmap, x, height - 1, &index);
        } else {
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    RGBQUAD c = y == height - 1 ? first : second;
                    FreeImage_SetPixelColor(bitmap, x, y, &c);
                }
        }
        // Saved as PNG, so the loader sees the real palette, alpha or 24-bit layout of each row.
        QVERIFY(savePicture(bitmap, path(QStringLiteral("bits%1.png").arg(bpp)), FIF_PNG));
        ZELFIFIMG doc(path(QStringLiteral("bits%1.png").arg(bpp)));
        QVERIFY(doc.getBitmap());
        QVERIFY(!doc.isHDR());
        // 1-, 8-, 24- and 32-bit pictures all become four bytes per pixel, whatever their source
        // depth.
        QCOMPARE(doc.pixelFormatCode(), int32_t(PIXEL_BGRA8));
        QCOMPARE(FreeImage_GetBPP(doc.getBitmap()), 32u);
        // Memory row 0 is the top row; bytes blue, green, red.
        for (int row : {0, 1, height - 1}) {
            const RGBQUAD& c = row == 0 ? first : second;
            const BYTE* pixel = byteRow(doc, row);
            QCOMPARE(pixel[0], c.rgbBlue);
            QCOMPARE(pixel[1], c.rgbGreen);
            QCOMPARE(pixel[2], c.rgbRed);
        }
        const ImageDesc& desc = doc.getImageDesc();
        QCOMPARE(desc.colorModel, int32_t(VRK_MODEL_RGBX));
        QCOMPARE(desc.extraPosition, int32_t(VRK_EXTRA_LAST));
        QCOMPARE(desc.sampleType, int32_t(VRK_SAMPLE_U8));
        QCOMPARE(desc.transfer, int32_t(VRK_TRANSFER_SRGB));
        // Four bytes per pixel times a width of 5 gives a stride of 20 bytes.
        QCOMPARE(doc.getWholeBlock().stride0, 4 * width);
        QCOMPARE(doc.getWholeBlock().plane0, static_cast<void*>(FreeImage_GetBits(doc.getBitmap())));
        // The Qt view reads the same top-first memory, so its pixel (0, 0) is the first colour.
        QCOMPARE(doc.toQImage().pixel(0, 0), qRgb(first.rgbRed, first.rgbGreen, first.rgbBlue));
    }

    void greyTiffGivesNoBitmapAndOneWarning() {
        // A 16-bit single-channel TIFF is a type the document does not accept.
        QVERIFY(savePicture(makePicture(FIT_UINT16, 8, 8, 16), path("grey16.tif"), FIF_TIFF));
        WarningRecorder warnings;
        ZELFIFIMG doc(path("grey16.tif"));
        QVERIFY(!doc.getBitmap());
        // Exactly one warning, naming only the file, and no second one about the pixel form.
        QCOMPARE(warnings.texts, QStringList{"Unable to load grey16.tif."});
        QCOMPARE(doc.pixelFormatCode(), int32_t(PIXEL_NONE));
    }

    // PNG bytes under a .jpg name are opened as PNG, so the file's content decides its format, not
    // its suffix.
    void contentComesBeforeName() {
        QVERIFY(writeFlatPicture(path("png-inside.jpg"), 4, 4, FIF_PNG));
        ZELFIFIMG doc(path("png-inside.jpg"));
        QVERIFY(doc.getBitmap());
        QCOMPARE(doc.getFileFormat(), int(FIF_PNG));
        QCOMPARE(doc.formatName(), QStringLiteral("PNG"));
        QVERIFY(!doc.formatDescription().isEmpty());
    }

    void unreadableFilesWarnOnce_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("create");
        QTest::addColumn<QString>("warning");
        // Only a missing path adds "File does not exist."
        QTest::newRow("missing") << "nothere.png" << false << "Unable to load nothere.png. File does not exist.";
        // An unknown content under an unknown suffix adds "File format unknown."
        QTest::newRow("unknown content and name") << "notes.qqq" << true
                                                  << "Unable to load notes.qqq. File format unknown.";
        // The .jpg suffix names a known format, so the failed read gets the short warning without
        // a reason.
        QTest::newRow("unknown content named jpg") << "notes.jpg" << true << "Unable to load notes.jpg.";
        // The row is not created as a file; the test body makes a folder of that name instead.
        QTest::newRow("a folder named png") << "folder.png" << false << "Unable to load folder.png.";
    }
    void unreadableFilesWarnOnce() {
        QFETCH(QString, name);
        QFETCH(bool, create);
        QFETCH(QString, warning);
        // A folder with an image suffix exists on disk but cannot be read as a picture.
        if (name.startsWith("folder")) QVERIFY(QDir(dir.path()).mkdir(name));
        if (create) {
            QFile file(path(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("plain words, no picture in here at all\n");
        }
        WarningRecorder warnings;
        ZELFIFIMG doc(path(name));
        QVERIFY(!doc.getBitmap());
        QCOMPARE(warnings.texts, QStringList{warning});
    }

    void outputNames_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("expected");
        QTest::newRow("hdr") << "/photos/beach.hdr" << "/photos/beach_vrk.jpg";
        QTest::newRow("two suffixes") << "/x/a.b.hdr" << "/x/a.b_vrk.jpg";
        QTest::newRow("no suffix") << "/x/plain" << "/x/plain_vrk.jpg";
        // A bare name such as a pasted picture's "Image" has no folder, and the output is placed
        // in the current working folder.
        QTest::newRow("pasted") << "Image" << QDir::currentPath() + "/Image_vrk.jpg";
    }
    // makeOutputName takes the text before the last dot, or the whole name when there is none, and
    // appends "_vrk.jpg". It announces the new path on the debug channel.
    void outputNames() {
        QFETCH(QString, source);
        QFETCH(QString, expected);
        ZELFIFIMG doc(QImage(4, 4, QImage::Format_RGB32));
        // The exact debug line must appear, or the test fails.
        QTest::ignoreMessage(QtDebugMsg, qPrintable("New filename: " + expected));
        doc.makeOutputName(source);
        QCOMPARE(doc.filePath(), expected);
        QCOMPARE(doc.fileName(), QFileInfo(expected).fileName());
    }

    void moveToDir() {
        ZELFIFIMG doc(QImage(4, 4, QImage::Format_RGB32));
        doc.makeOutputName("/x/a.b.hdr");
        // An empty folder leaves the current output path as it was.
        doc.moveToDir(QString());
        QCOMPARE(doc.filePath(), QStringLiteral("/x/a.b_vrk.jpg"));
        // A new folder keeps the file name and replaces only the folder part.
        doc.moveToDir("/out/put");
        QCOMPARE(doc.filePath(), QStringLiteral("/out/put/a.b_vrk.jpg"));
        // getPath8bit gives the same path as bytes, for calls that take plain C strings.
        QCOMPARE(doc.getPath8bit(), QByteArray("/out/put/a.b_vrk.jpg"));
    }

    void blankOutputDocument() {
        // Red rises with x while green and blue stay at 1 and 2, so the input has a real range to
        // normalise.
        QVERIFY(savePicture(makePicture(FIT_RGBF, 5, 4, 96, [](int x, int, void* p) { setRgbf(p, x, 1, 2); }),
                            path("scene.exr"), FIF_EXR, EXR_FLOAT));
        ZELFIFIMG input(path("scene.exr"));
        QVERIFY(input.getBitmap());
        // A document built from another one gets a blank 8-bit picture of the same size, not the
        // input's float pixels.
        ZELFIFIMG output(&input);
        QVERIFY(output.getBitmap());
        QCOMPARE(output.pixelFormatCode(), int32_t(PIXEL_BGRA8));
        QCOMPARE(output.getImageDesc().width, 5);
        QCOMPARE(output.getImageDesc().height, 4);
        // Four bytes per pixel times a width of 5 gives a stride of 20.
        QCOMPARE(output.getWholeBlock().stride0, 20);
        // The output name comes from the input's path through the same rule as makeOutputName.
        QCOMPARE(output.filePath(), path("scene_vrk.jpg"));
        QCOMPARE(output.getFileFormat(), int(FIF_UNKNOWN));
        // 5 × 4 = 20 pixels is 0.00002 megapixels, which prints as "0.00" at two decimals.
        QCOMPARE(output.megapixelText(), QStringLiteral("0.00"));
    }

    void megapixelText() {
        ZELFIFIMG doc(QImage(3000, 2000, QImage::Format_RGB32));
        // 3000 × 2000 = 6000000 pixels gives "6.00": two decimals, with a million pixels to the
        // megapixel.
        QCOMPARE(doc.megapixelText(), QStringLiteral("6.00"));
        QCOMPARE(doc.pixelCount(), 6000000);
    }

    void pastedPictureKeepsItsColours() {
        // RGB888 is three bytes per pixel in Qt, while the document stores four; the checks below
        // show the colours survive that change.
        QImage picture(4, 5, QImage::Format_RGB888);
        picture.fill(QColor(1, 2, 3));
        picture.setPixelColor(0, 0, QColor(200, 10, 30));
        picture.setPixelColor(3, 4, QColor(7, 80, 160));
        ZELFIFIMG doc(picture);
        QVERIFY(doc.getBitmap());
        QCOMPARE(doc.fileName(), QStringLiteral("Image"));
        QCOMPARE(doc.getFileFormat(), int(FIF_UNKNOWN));
        QCOMPARE(doc.pixelFormatCode(), int32_t(PIXEL_BGRA8));
        // Memory row 0 is the top row, and its bytes are blue, green, red: 30, 10, 200.
        const BYTE* first = byteRow(doc, 0);
        QCOMPARE(int(first[0]), 30);
        QCOMPARE(int(first[1]), 10);
        QCOMPARE(int(first[2]), 200);
        // The bottom-right pixel is pixel 3 of row 4, at 3 × 4 = 12 bytes into the row.
        const BYTE* last = byteRow(doc, 4) + 3 * 4;
        QCOMPARE(int(last[0]), 160);
        QCOMPARE(int(last[1]), 80);
        QCOMPARE(int(last[2]), 7);
    }

    void pastedPictureIsHeldToTheLimits() {
        WarningRecorder warnings;
        // A picture given directly is held to the same size limits as a file: its width of 2 is
        // refused.
        ZELFIFIMG doc(QImage(2, 5, QImage::Format_RGB32));
        QVERIFY(!doc.getBitmap());
        QCOMPARE(warnings.texts, QStringList{tooSmall});
    }

    void qtPictures() {
        QImage black(6, 4, QImage::Format_RGB32);
        black.fill(Qt::black);
        auto doc = std::make_unique<ZELFIFIMG>(black);
        QImage view = doc->toQImage();
        // toQImage wraps the bitmap's memory without copying, so the view must not be read once
        // the document is gone.
        QCOMPARE(view.constBits(), FreeImage_GetBits(doc->getBitmap()));
        QCOMPARE(view.size(), QSize(6, 4));
        QCOMPARE(view.format(), QImage::Format_RGB32);
        // The pixmap is made while the picture is still black. Its value after the write below
        // shows whether it took its own copy.
        const QPixmap pixmap = doc->toPixmap();
        QCOMPARE(pixmap.size(), QSize(6, 4));
        BYTE* bits = FreeImage_GetBits(doc->getBitmap());
        // Writes blue 9, green 8, red 7 into the top-left pixel through FreeImage. The Qt view
        // shows the change at once.
        bits[0] = 9, bits[1] = 8, bits[2] = 7;
        QCOMPARE(view.pixel(0, 0), qRgb(7, 8, 9));
        doc->copyToClipboard();
        // Destroying the document frees the bitmap behind view. Only pixmap and clipboard are read
        // after this point.
        doc.reset();
        // Pixmap and clipboard hold their own pixels.
        QCOMPARE(pixmap.toImage().pixel(0, 0), qRgb(0, 0, 0));
        const QImage copied = QGuiApplication::clipboard()->image(QClipboard::Clipboard);
        QCOMPARE(copied.size(), QSize(6, 4));
        // The clipboard was filled after the write and holds a copy that survives the document.
        QCOMPARE(copied.pixel(0, 0), qRgb(7, 8, 9));
    }

    void floatDocumentHasNoQtPicture() {
        QVERIFY(savePicture(makePicture(FIT_RGBF, 4, 4, 96), path("dark.exr"), FIF_EXR, EXR_FLOAT));
        ZELFIFIMG doc(path("dark.exr"));
        QVERIFY(doc.getBitmap());
        // A float document has no Qt view; toQImage returns a null image instead of reinterpreting
        // floats as bytes.
        QVERIFY(doc.toQImage().isNull());
    }

    // Each suffix the save dialog offers writes its family's format, a file the
    // program opens again; other names follow the writer of their suffix.
    void saveChoosesFormatBySuffix_data() {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<int>("written");
        QTest::newRow("png") << "png" << int(FIF_PNG);
        QTest::newRow("jpg") << "jpg" << int(FIF_JPEG);
        QTest::newRow("jpeg") << "jpeg" << int(FIF_JPEG);
        QTest::newRow("jpe") << "jpe" << int(FIF_JPEG);
        QTest::newRow("JPG in capitals") << "JPG" << int(FIF_JPEG);
        QTest::newRow("tif") << "tif" << int(FIF_TIFF);
        QTest::newRow("tiff") << "tiff" << int(FIF_TIFF);
        QTest::newRow("bmp") << "bmp" << int(FIF_BMP);
        QTest::newRow("rle") << "rle" << int(FIF_BMP);
        QTest::newRow("dib") << "dib" << int(FIF_BMP);
        // ico is not offered by the save dialog, yet FreeImage has a writer for it, so the save
        // still succeeds.
        QTest::newRow("ico, a writer the dialog does not offer") << "ico" << int(FIF_ICO);
        QTest::newRow("abc") << "abc" << int(FIF_UNKNOWN);
        QTest::newRow("no suffix") << "" << int(FIF_UNKNOWN);
    }
    // Saves a red 8 by 6 picture under the row's name. It then checks the format FreeImage detects
    // in the written bytes and reopens the file.
    void saveChoosesFormatBySuffix() {
        QFETCH(QString, suffix);
        QFETCH(int, written);
        QImage picture(8, 6, QImage::Format_RGB32);
        picture.fill(QColor(250, 20, 20));
        ZELFIFIMG doc(picture);
        const QString target = suffix.isEmpty() ? path("saved") : path("saved." + suffix);
        doc.setFileName(target);
        WarningRecorder warnings;
        if (written == FIF_UNKNOWN) {
            // An unknown suffix falls back to Qt's writer. Its failure prints these two debug
            // lines, and the regular expression needs png in the list of Qt formats.
            QTest::ignoreMessage(QtDebugMsg, qPrintable("QT could not save the file: " + target));
            QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^ Supported QT formats: .*png"));
        }
        QCOMPARE(doc.save(), written != FIF_UNKNOWN);
        if (written == FIF_UNKNOWN) {
            // Only the single save warning; the Qt debug lines are not warnings.
            QCOMPARE(warnings.texts, QStringList{savekit::saveWarning()});
            QVERIFY(!QFileInfo::exists(target));
            return;
        }
        QVERIFY(warnings.texts.isEmpty());
        // FreeImage_GetFileType inspects the content, so this checks what was actually written,
        // not the name.
        QCOMPARE(int(FreeImage_GetFileType(target.toLocal8Bit().constData(), 0)), written);
        // Every BMP suffix, rle and dib included, must start with the BM signature.
        if (written == FIF_BMP) QCOMPARE(savekit::fileBytes(target).left(2), QByteArray("BM"));
        ZELFIFIMG back(target);
        QVERIFY(back.getBitmap());
        QCOMPARE(back.getImageDesc().width, 8);
        QCOMPARE(back.getImageDesc().height, 6);
        // The check only requires red above 200 rather than an exact value, since JPEG is lossy.
        QVERIFY(qRed(back.toQImage().pixel(3, 3)) > 200);
    }

    // Too little room for the result, as a file-size limit leaves it: the writes
    // end where a full disk would end them, between two writes or inside one. The
    // save fails with its one warning, the earlier file is as it was, byte for
    // byte, or there is still no file, and nothing is left beside it.
    void saveWithoutRoomLeavesTheTargetAsItWas_data() {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<bool>("earlier");
        // A room of 0 is replaced in the test body by the full result size minus one byte.
        QTest::addColumn<qint64>("room");  // 0: one byte less than the whole file
        // In place: by the stranger, in a folder that lets them make no new
        // file, or over a colleague's file in a folder both may write.
        QTest::addColumn<QString>("inPlace");
        for (const char* suffix : {"jpg", "png", "tif", "bmp"}) {
            // Road 0 writes over an earlier file of one's own and road 1 has no earlier file. Road
            // 2 is the closed folder and road 3 is a colleague's file; both have an earlier file.
            for (const int road : {0, 1, 2, 3}) {
                const bool earlier = road != 1;
                const QString inPlace = road == 2 ? "closed folder" : road == 3 ? "colleague's file" : "";
                const char* over = road == 2   ? "written in place"
                                   : road == 3 ? "over a colleague's file"
                                   : earlier   ? "over an earlier file"
                                               : "no earlier file";
                // 4 KiB and 64 KiB stop the writes between writes; the third row stops them inside
                // the last one.
                QTest::addRow("%s, %s, 4 KiB", suffix, over) << QString(suffix) << earlier << qint64(4096) << inPlace;
                QTest::addRow("%s, %s, 64 KiB", suffix, over)
                    << QString(suffix) << earlier << qint64(65536) << inPlace;
                QTest::addRow("%s, %s, room ends inside the last write", suffix, over)
                    << QString(suffix) << earlier << qint64(0) << inPlace;
            }
        }
    }
    // Lowers the file-size limit to room bytes only around the save. It then expects a failed save
    // with one warning, an untouched earlier file and no files left behind.
    void saveWithoutRoomLeavesTheTargetAsItWas() {
        QFETCH(QString, suffix);
        QFETCH(bool, earlier);
        QFETCH(qint64, room);
        QFETCH(QString, inPlace);
        // Handing files to other users and switching identity need root; other rows still run
        // unprivileged.
        if (!inPlace.isEmpty() && geteuid() != 0) QSKIP("Only root can act as another user");
        QTemporaryDir top;
        QVERIFY(top.isValid());
        const QString folder = inPlace.isEmpty() ? top.path() : top.filePath("shared");
        QVERIFY(QDir().mkpath(folder));
        // A 600 by 900 noise picture, large enough that 4 KiB and 64 KiB limits cut it short in
        // every format.
        const QImage picture = savekit::noisePicture(600, 900, 7);
        if (room == 0) {
            // Measures the file Qt writes for the same picture and sets the limit one byte short
            // of it.
            const QString whole = path("whole." + suffix);
            QVERIFY(picture.save(whole));
            room = QFileInfo(whole).size() - 1;
        }
        const QString target = folder + "/result." + suffix;
        QByteArray before;
        if (earlier) {
            // The earlier file comes from seed 8, so its bytes can be told apart from the picture
            // being saved.
            QVERIFY(savekit::noisePicture(600, 900, 8).save(target));
            before = savekit::fileBytes(target);
        }
        std::unique_ptr<savekit::ActingAs> stranger;
        if (!inPlace.isEmpty()) {
            const bool closed = inPlace == "closed folder";
            QVERIFY(chown(QFile::encodeName(target).constData(), closed ? savekit::Stranger : savekit::Colleague,
                          savekit::StrangersGroup) == 0);
            QVERIFY(chmod(QFile::encodeName(target).constData(), 0664) == 0);
            // 0555 lets no one but root add an entry, so the save has to work in place. 0777 lets
            // anyone add one.
            QVERIFY(chmod(QFile::encodeName(folder).constData(), closed ? 0555 : 0777) == 0);
            // QTemporaryDir makes its folder for its owner alone; 0755 lets the other identity
            // reach the folder inside.
            QVERIFY(chmod(QFile::encodeName(top.path()).constData(), 0755) == 0);
            stranger = std::make_unique<savekit::ActingAs>(savekit::Stranger, savekit::StrangersGroup);
            // acting reports whether the identity switch took effect; without it the test would
            // prove nothing about permissions.
            QVERIFY(stranger->acting);
        }
        ZELFIFIMG doc(picture);
        doc.setFileName(target);
        WarningRecorder warnings;
        // Starts as true so that a save that never returns false cannot pass the check below.
        bool saved = true;
        {
            // The limit holds only inside these braces and is restored before anything is read
            // back.
            const LoweredLimit tight(RLIMIT_FSIZE, rlim_t(room));
            saved = doc.save();
        }
        // Returns to root before the checks, so reading the folder does not depend on the
        // stranger's rights.
        stranger.reset();
        QVERIFY(!saved);
        QCOMPARE(warnings.texts, QStringList{savekit::saveWarning()});
        // Lists every entry, so any temporary file left beside the target fails the test.
        QCOMPARE(savekit::everyEntry(folder), earlier ? QStringList{"result." + suffix} : QStringList());
        if (earlier) QVERIFY2(savekit::fileBytes(target) == before, "the earlier file has changed");
    }

    // A save replaces the file its name leads to, as writing in place did: the
    // file keeps its permissions, a link is followed and stays a link, and in a
    // folder where no new file can be made the existing one is written in place,
    // every byte of it checked.
    void saveReplacesTheFileItsNameLeadsTo_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("permissions kept") << "permissions";
        QTest::newRow("link followed") << "link";
        QTest::newRow("link to no file yet") << "dangling link";
        QTest::newRow("folder that lets no new file be made") << "closed folder";
    }
    void saveReplacesTheFileItsNameLeadsTo() {
        QFETCH(QString, kind);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // The closed-folder row puts the target in its own subfolder, so only that subfolder is
        // made read-only.
        const QString named = folder.filePath(kind == "closed folder" ? "closed/result.jpg" : "result.jpg");
        // For link rows the real file is elsewhere.jpg, and the name given to the document is a
        // link to it.
        const QString file = kind.contains("link") ? folder.filePath("elsewhere.jpg") : named;
        QVERIFY(QDir().mkpath(QFileInfo(named).path()));
        if (kind != "dangling link") QVERIFY(savekit::noisePicture(40, 30, 3).save(file));
        // The link holds a relative target, resolved against the link's own folder, which is the
        // same folder here.
        if (kind.contains("link")) QVERIFY(QFile::link("elsewhere.jpg", named));
        if (kind == "permissions")
            QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        std::unique_ptr<savekit::ActingAs> stranger;
        const QImage large = savekit::noisePicture(600, 900, 4);
        // Stays 0 except in the closed-folder row, the only row that lowers the limit.
        qint64 room = 0;  // for a larger picture: its last byte finds no room
        if (kind == "closed folder") {
            if (geteuid() != 0) QSKIP("Only root can act as another user");
            QVERIFY(large.save(path("large.jpg")));
            // One byte short of what Qt writes for the larger picture, so a later save of it over
            // the file runs out of room.
            room = QFileInfo(path("large.jpg")).size() - 1;
            QVERIFY(chown(QFile::encodeName(file).constData(), savekit::Stranger, savekit::StrangersGroup) == 0);
            QVERIFY(chmod(QFile::encodeName(QFileInfo(file).path()).constData(), 0555) == 0);
            // The temporary folder opens to 0755 so that Stranger can reach the closed subfolder.
            QVERIFY(chmod(QFile::encodeName(folder.path()).constData(), 0755) == 0);
            stranger = std::make_unique<savekit::ActingAs>(savekit::Stranger, savekit::StrangersGroup);
            QVERIFY(stranger->acting);
        }
        const QString folderOfFile = QFileInfo(file).path();
        // Taken after the identity switch, so the before and after listings come from the same
        // viewpoint.
        const QStringList entriesBefore = savekit::everyEntry(folderOfFile);
        const QFile::Permissions permissions = QFileInfo(file).permissions();
        QImage picture(20, 10, QImage::Format_RGB32);
        picture.fill(QColor(20, 200, 30));
        ZELFIFIMG doc(picture);
        doc.setFileName(named);
        WarningRecorder warnings;
        QVERIFY(doc.save());
        QVERIFY(warnings.texts.isEmpty());
        // Reads through the real file, so for links the new picture must have reached the link's
        // target.
        QCOMPARE(QImage(file).size(), QSize(20, 10));
        if (kind.contains("link")) QVERIFY(QFileInfo(named).isSymLink());
        // A dangling link had no file beforehand, so there are no permissions or entries to
        // compare.
        if (kind != "dangling link") {
            QCOMPARE(QFileInfo(file).permissions(), permissions);
            QCOMPARE(savekit::everyEntry(folderOfFile), entriesBefore);
        }
        if (kind == "closed folder") {
            // The file is still Stranger's: it was written in place, since no new file could be
            // made in a 0555 folder.
            QCOMPARE(QFileInfo(file).ownerId(), uint(savekit::Stranger));
            // The limit lasts to the end of this block and covers the larger save.
            const LoweredLimit tight(RLIMIT_FSIZE, rlim_t(room));
            ZELFIFIMG larger(large);
            larger.setFileName(named);
            QVERIFY(!larger.save());
            // The first save left no warning, so this list holds only the failed save's warning.
            QCOMPARE(warnings.texts, QStringList{savekit::saveWarning()});
            QCOMPARE(savekit::everyEntry(folderOfFile), entriesBefore);
        }
    }

    // A disk that fills up under a save written in place, as the stranger
    // writes a larger result over their own in a folder of root's, or over a
    // colleague's in a folder both may write: without room
    // the save fails with its one warning, the earlier result is byte for
    // byte as it was, and the disk's free room too; with room the new result
    // is there, whole.
    void saveInPlaceOnAFullDiskLosesNothing_data() {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<qint64>("room");
        QTest::addColumn<bool>("saves");
        // Over a colleague's file in a folder both may write, where the save
        // could remove the file it failed to write.
        QTest::addColumn<bool>("colleagues");
        QTest::addColumn<int>("fileSystem");
        for (const char* suffix : {"jpg", "png", "tif", "bmp"}) {
            for (const bool colleagues : {false, true}) {
                const char* whose = colleagues ? "a colleague's file" : "their own file";
                QTest::addRow("%s, %s, 4 KiB free", suffix, whose)
                    << QString(suffix) << qint64(4096) << false << colleagues << int(savekit::SmallDisk::InMemory);
                QTest::addRow("%s, %s, 64 KiB free", suffix, whose)
                    << QString(suffix) << qint64(65536) << false << colleagues << int(savekit::SmallDisk::InMemory);
                // 8 << 20 is 8 MiB, half of the 16 MiB disk, enough for the result in every
                // format.
                QTest::addRow("%s, %s, room for it", suffix, whose)
                    << QString(suffix) << qint64(8 << 20) << true << colleagues << int(savekit::SmallDisk::InMemory);
            }
        }
        // A file system that keeps the part of a reservation it could make.
        QTest::addRow("jpg, their own file, 4 KiB free, on ext4")
            << QString("jpg") << qint64(4096) << false << false << int(savekit::SmallDisk::Ext4);
        QTest::addRow("jpg, their own file, 64 KiB free, on ext4")
            << QString("jpg") << qint64(65536) << false << false << int(savekit::SmallDisk::Ext4);
        QTest::addRow("jpg, their own file, room for it, on ext4")
            << QString("jpg") << qint64(8 << 20) << true << false << int(savekit::SmallDisk::Ext4);
    }
    // Mounts a small disk on the target's folder and fills it to the row's room. The stranger then
    // saves a larger result over an earlier one, and the test checks bytes and free room
    // afterwards.
    void saveInPlaceOnAFullDiskLosesNothing() {
        QFETCH(QString, suffix);
        QFETCH(qint64, room);
        QFETCH(bool, saves);
        QFETCH(bool, colleagues);
        QFETCH(int, fileSystem);
        if (geteuid() != 0) QSKIP("Only root can give a folder a disk of its own");
        QTemporaryDir top;
        QVERIFY(top.isValid());
        // QTemporaryDir makes its folder for its owner alone; 0755 lets the stranger reach the
        // folder below.
        QVERIFY(chmod(QFile::encodeName(top.path()).constData(), 0755) == 0);
        const QString folder = top.filePath("closed"), target = folder + "/result." + suffix;
        QVERIFY(QDir().mkpath(folder));
        const savekit::SmallDisk disk(folder, 16 << 20, savekit::SmallDisk::Kind(fileSystem));
        // Only ext4 rows may be skipped when the mount fails; for the in-memory disk a failed
        // mount is an error.
        if (!disk.mounted && fileSystem == savekit::SmallDisk::Ext4)
            QSKIP("No ext4 file system in a file can be mounted here (mkfs.ext4, a loop device)");
        QVERIFY2(disk.mounted, "no disk of its own");
        // The earlier result is written as root before the disk is filled, so it is whole before
        // the test starts.
        QVERIFY(savekit::noisePicture(60, 90, 8).save(target));
        const QByteArray before = savekit::fileBytes(target);
        QVERIFY(chown(QFile::encodeName(target).constData(), colleagues ? savekit::Colleague : savekit::Stranger,
                      savekit::StrangersGroup) == 0);
        QVERIFY(chmod(QFile::encodeName(target).constData(), 0664) == 0);
        // Colleague rows open the folder to all. Otherwise it stays root's, as the comment above
        // the data describes.
        if (colleagues) QVERIFY(chmod(QFile::encodeName(folder).constData(), 0777) == 0);
        QVERIFY(disk.fillUpTo(room));
        // Free room just before the save. A failed save must leave exactly this much, so no
        // reservation it made may stay on the disk.
        const qint64 free = disk.free();
        const QImage picture = savekit::noisePicture(600, 900, 7);
        ZELFIFIMG doc(picture);
        doc.setFileName(target);
        WarningRecorder warnings;
        // Starts as the opposite of the expected result, so the comparison below fails unless save
        // actually set it.
        bool saved = !saves;
        {
            const savekit::ActingAs stranger(savekit::Stranger, savekit::StrangersGroup);
            QVERIFY(stranger.acting);
            saved = doc.save();
        }
        QCOMPARE(saved, saves);
        QCOMPARE(warnings.texts, saves ? QStringList() : QStringList{savekit::saveWarning()});
        // The filler is the entry that takes up the disk; the result must be the only other entry.
        QCOMPARE(savekit::everyEntry(folder), (QStringList{"filler", "result." + suffix}));
        if (saves) {
            QCOMPARE(QImage(target).size(), picture.size());
        } else {
            QVERIFY2(savekit::fileBytes(target) == before, "the earlier file has changed");
            QCOMPARE(disk.free(), free);
        }
    }

    // Saving over an earlier result never changes who may read or write it: its
    // owner, group and exact mode stay, and every name of it leads to the new
    // result. Where a new file beside it could not carry all of that, the
    // earlier one is written in place; otherwise it is replaced whole.
    void saveKeepsWhatTheFileWasToOthers_data() {
        using namespace savekit;
        QTest::addColumn<uint>("owner");
        QTest::addColumn<uint>("group");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("folderMode");
        // A saver of 0 means the save runs as root, with no identity switch.
        QTest::addColumn<uint>("saver");  // 0: root
        QTest::addColumn<bool>("secondName");
        QTest::addColumn<bool>("inPlace");
        QTest::newRow("a colleague's file in a folder both may write")
            << uint(Colleague) << uint(StrangersGroup) << 0664 << 0777 << uint(Stranger) << false << true;
        QTest::newRow("one's own file of a group one is not in")
            << uint(Stranger) << uint(OthersGroup) << 0640 << 0777 << uint(Stranger) << false << true;
        // Root can give a new file any owner, group and mode, so these rows replace the file
        // whole.
        QTest::newRow("root over a user's private file")
            << uint(Stranger) << uint(StrangersGroup) << 0600 << 0755 << 0u << false << false;
        QTest::newRow("root over a file another group shares")
            << uint(Stranger) << uint(OthersGroup) << 0640 << 0755 << 0u << false << false;
        QTest::newRow("root over a file no one may write") << 0u << 0u << 0444 << 0755 << 0u << false << false;
        QTest::newRow("root over a file only its group may read") << 0u << 0u << 0440 << 0755 << 0u << false << false;
        // A hard link's second name would still lead to the old file after a whole replacement, so
        // this is written in place.
        QTest::newRow("a file with a second name") << 0u << 0u << 0644 << 0755 << 0u << true << true;
        // In a sticky folder only a file's owner may remove it or rename over it. Stranger
        // therefore writes the colleague's file in place, but may replace its own, as the next row
        // shows.
        QTest::newRow("a colleague's writable file in a shared sticky folder")
            << uint(Colleague) << uint(StrangersGroup) << 0666 << 01777 << uint(Stranger) << false << true;
        QTest::newRow("one's own file in a shared sticky folder")
            << uint(Stranger) << uint(StrangersGroup) << 0644 << 01777 << uint(Stranger) << false << false;
    }
    // Gives the earlier result the row's owner, group and mode, then saves as the row's saver. It
    // compares ownership, the file's identity and every name of it afterwards.
    void saveKeepsWhatTheFileWasToOthers() {
        QFETCH(uint, owner);
        QFETCH(uint, group);
        QFETCH(int, mode);
        QFETCH(int, folderMode);
        QFETCH(uint, saver);
        QFETCH(bool, secondName);
        QFETCH(bool, inPlace);
        if (geteuid() != 0) QSKIP("Only root can give files to other users");
        QTemporaryDir top;
        QVERIFY(top.isValid());
        const QString folder = top.filePath("shared");
        const QString file = folder + "/result.jpg", other = folder + "/other name.jpg";
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(savekit::noisePicture(40, 30, 3).save(file));
        QVERIFY(chown(QFile::encodeName(file).constData(), owner, group) == 0);
        QVERIFY(chmod(QFile::encodeName(file).constData(), mode_t(mode)) == 0);
        // link makes a second hard name for the same file, not a symbolic link.
        if (secondName) QVERIFY(link(QFile::encodeName(file).constData(), QFile::encodeName(other).constData()) == 0);
        QVERIFY(chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)) == 0);
        QVERIFY(chmod(QFile::encodeName(top.path()).constData(), 0755) == 0);
        const savekit::Ownership before = savekit::ownershipOf(file);
        const QStringList entriesBefore = savekit::everyEntry(folder);
        QImage picture(20, 10, QImage::Format_RGB32);
        picture.fill(QColor(20, 200, 30));
        ZELFIFIMG doc(picture);
        doc.setFileName(file);
        WarningRecorder warnings;
        bool saved = false;
        {
            std::unique_ptr<savekit::ActingAs> acting;
            if (saver != 0) {
                // The saver acts in StrangersGroup, which is what makes OthersGroup a group the
                // saver is not in.
                acting = std::make_unique<savekit::ActingAs>(saver, savekit::StrangersGroup);
                QVERIFY(acting->acting);
            }
            saved = doc.save();
        }
        QVERIFY(warnings.texts.isEmpty());
        QVERIFY(saved);
        const savekit::Ownership after = savekit::ownershipOf(file);
        QCOMPARE(after.owner, before.owner);
        QCOMPARE(after.group, before.group);
        // Compared as octal text, so a mismatch prints modes like 640 instead of decimal numbers.
        QCOMPARE(QString::number(after.mode, 8), QString::number(before.mode, 8));
        QCOMPARE(after.names, before.names);
        // The same file afterwards means it was written in place; a different one means it was
        // replaced whole.
        QCOMPARE(after.file == before.file, inPlace);
        QCOMPARE(QImage(file).size(), QSize(20, 10));
        if (secondName) QCOMPARE(QImage(other).size(), QSize(20, 10));
        QCOMPARE(savekit::everyEntry(folder), entriesBefore);
    }

    void metadataEntries() {
        ZELFIFIMG doc(QImage(4, 4, QImage::Format_RGB32));
        // A document made from a Qt picture carries no EXIF entries.
        QVERIFY(doc.readMetadata(FIMD_EXIF_MAIN).isEmpty());
        QVERIFY(FreeImage_SetMetadataKeyValue(FIMD_CUSTOM, doc.getBitmap(), "Lens", "35 mm"));
        const QList<MetadataEntry> entries = doc.readMetadata(FIMD_CUSTOM);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries[0].key, QStringLiteral("Lens"));
        QCOMPARE(entries[0].value, QStringLiteral("35 mm"));
        // A tag set only by key and value reads back with "?" as its description.
        QCOMPARE(entries[0].description, QStringLiteral("?"));
    }

    // Bins of width 8; luma (299 R + 587 G + 114 B) >> 10.
    void histogramBins_data() {
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QList<int>>("bins");
        QTest::newRow("white") << QColor(255, 255, 255) << QList<int>{31, 31, 31, 31};
        QTest::newRow("black") << QColor(0, 0, 0) << QList<int>{0, 0, 0, 0};
        // Luma of (16, 100, 255) is (4784 + 58700 + 29070) >> 10 = 92554 >> 10 = 90, in bin 90 >>
        // 3 = 11.
        QTest::newRow("mixed") << QColor(16, 100, 255) << QList<int>{2, 12, 31, 11};
        // 7 and 8 straddle the first bin edge. Luma is (2093 + 4696 + 28272) >> 10 = 34, in bin 4.
        QTest::newRow("bin edges") << QColor(7, 8, 248) << QList<int>{0, 1, 31, 4};
    }
    // Fills a 4 by 3 picture with one colour, so each of the four rows (red, green, blue, luma)
    // has all 12 pixels in the one bin the data names.
    void histogramBins() {
        QFETCH(QColor, colour);
        QFETCH(QList<int>, bins);
        QImage picture(4, 3, QImage::Format_RGB32);
        picture.fill(colour);
        ZELFIFIMG doc(picture);
        doc.computeHistogramBins();
        for (int row = 0; row < 4; ++row)
            for (int bin = 0; bin < 32; ++bin)
                QCOMPARE(doc.histogramBin(row, bin), bin == bins[row] ? 12u : 0u);
    }

    void floatHistogramBins() {
        // Red 1.0 -> 255, green 0.5 -> 127, blue 0 -> 0; luma (76245 + 74549) >> 10 = 147.
        auto fill = [](int x, int, void* p) { setRgbf(p, x == 0 ? 4.0f : 1.0f, x == 0 ? 2.0f : 0.0f, 0.0f); };
        QVERIFY(savePicture(makePicture(FIT_RGBF, 3, 3, 96, fill), path("bins.exr"), FIF_EXR, EXR_FLOAT));
        ZELFIFIMG doc(path("bins.exr"));
        QVERIFY(doc.getBitmap());
        doc.computeHistogramBins();
        // Column 0 covers 3 pixels: red 255 goes to bin 31.
        QCOMPARE(doc.histogramBin(0, 31), 3u);   // red 1.0
        // 0.25 × 255 = 63.75 truncates to 63, bin 7, for the 6 pixels of columns 1 and 2.
        QCOMPARE(doc.histogramBin(0, 7), 6u);    // red 0.25 -> 63
        QCOMPARE(doc.histogramBin(1, 15), 3u);   // green 0.5 -> 127
        QCOMPARE(doc.histogramBin(1, 0), 6u);
        QCOMPARE(doc.histogramBin(2, 0), 9u);
        // Only column 0's luma is checked: 147 >> 3 = 18, for 3 pixels.
        QCOMPARE(doc.histogramBin(3, 147 >> 3), 3u);
    }

    // One colour puts all 25 pixels of each channel in a single bin, so each curve is flat except
    // for one point.
    void histogramCurvesOfOneColour() {
        QImage picture(5, 5, QImage::Format_RGB32);
        picture.fill(QColor(64, 128, 200));
        ZELFIFIMG doc(picture);
        QPainterPath paths[4];
        doc.histogramPaths(paths);
        // Bins 8, 16 and 25 for the channels; luma (19136 + 75136 + 22800) >> 10 = 114, giving bin
        // 14.
        const int peaks[4] = {64 >> 3, 128 >> 3, 200 >> 3, ((299 * 64 + 587 * 128 + 114 * 200) >> 10) >> 3};
        for (int k = 0; k < 4; ++k) {
            QCOMPARE(paths[k].elementCount(), 32);
            for (int i = 0; i < 32; ++i) {
                const QPainterPath::Element e = paths[k].elementAt(i);
                // One point per bin, spaced 8 apart.
                QCOMPARE(e.x, 8.0 * i);
                // The fullest bin is drawn at height 256 and empty bins at 0.
                QCOMPARE(e.y, i == peaks[k] ? 256.0 : 0.0);
            }
        }
    }

    void histogramOfNoPicture() {
        WarningRecorder warnings;
        // The file does not exist, so the document has no bitmap; the recorder takes the load
        // warning.
        ZELFIFIMG doc(path("absent.png"));
        QPainterPath paths[4];
        doc.histogramPaths(paths);
        for (const QPainterPath& p : paths) {
            QCOMPARE(p.elementCount(), 32);
            // With no picture every bin is empty, yet each curve keeps its 32 points along a flat
            // line.
            QCOMPARE(p.boundingRect().height(), 0.0);
        }
    }

    // Damaged files of every kind the open dialog offers: a warning or no
    // bitmap, never a crash.
    void hostileFiles() {
        const QStringList suffixes = {"hdr", "exr", "jpg", "jpeg", "jpe", "tif", "tiff", "tga", "vda", "icb", "vst",
                                      "gif", "png", "pcd", "pcx", "jpf", "jpx", "jp2", "j2c", "j2k", "jpc", "bmp"};
        // A fixed seed gives the same noise on every run, so a failure can be repeated.
        QRandomGenerator random(1234);
        QByteArray noise(4096, Qt::Uninitialized);
        for (char& c : noise) c = char(random.bounded(256));
        for (const QString& suffix : suffixes) {
            // FreeImage picks the writer from the suffix; for the float formats a float picture is
            // made instead of a 24-bit one.
            const QString name = path("valid." + suffix);
            const FREE_IMAGE_FORMAT fif = FreeImage_GetFIFFromFilename(qPrintable(name));
            const bool floats = fif == FIF_HDR || fif == FIF_EXR;
            auto picture = [floats] {
                return floats ? makePicture(FIT_RGBF, 40, 30, 96, [](int x, int y, void* p) { setRgbf(p, x, y, 1); })
                              : makePicture(FIT_BITMAP, 40, 30, 24, [](int x, int y, void* p) {
                                    // Only the first two bytes of each 24-bit pixel are set: 40 ×
                                    // 6 and 30 × 8 stay below 256.
                                    static_cast<BYTE*>(p)[0] = BYTE(x * 6);
                                    static_cast<BYTE*>(p)[1] = BYTE(y * 8);
                                });
            };
            // Formats FreeImage cannot write in 24 bits get a PNG under their suffix.
            if (fif == FIF_UNKNOWN || !savePicture(picture(), name, fif)) QVERIFY(savePicture(picture(), name, FIF_PNG));
            QFile valid(name);
            QVERIFY(valid.open(QIODevice::ReadOnly));
            const QByteArray whole = valid.readAll();
            const QList<QPair<QString, QByteArray>> variants = {
                {"empty", QByteArray()},
                {"header", whole.left(24)},
                {"half", whole.left(whole.size() / 2)},
                {"noise", noise},
                {"noise after header", whole.left(16) + noise},
            };
            // Each variant is written under the same suffix and opened. The only demands are at
            // most one warning, and a real pixel form whenever a bitmap comes back.
            for (const auto& [label, bytes] : variants) {
                const QString hostile = path(label + "." + suffix);
                QFile file(hostile);
                QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                file.write(bytes);
                file.close();
                WarningRecorder warnings;
                ZELFIFIMG doc(hostile);
                // Names the variant and suffix in a failure message, since a single test covers
                // all of them.
                const QByteArray what = (label + " " + suffix).toUtf8();
                QVERIFY2(warnings.texts.size() <= 1, what);
                if (doc.getBitmap())
                    QVERIFY2(doc.pixelFormatCode() != PIXEL_NONE, what);
            }
        }
    }

    // Headers that claim a huge picture are refused before pixels are allocated.
    void hugeHeadersAreRefused_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("png") << "huge.png" << hugePng();
        QTest::newRow("bmp") << "huge.bmp" << hugeBmp();
        // Formats whose header FreeImage cannot read alone.
        // The frame counts, not the logical screen (small here); no pixels follow.
        QTest::newRow("gif") << "huge.gif" << gifFile(10, 10, 65535, 65535, false);
        QTest::newRow("sgi") << "huge.sgi" << (QByteArray("\x01\xda\x00\x01\x00\x03\xff\xf0\xff\xf0\x00\x03", 12) +
                                               QByteArray(500, '\0'));
        QTest::newRow("j2k") << "huge.j2k"
                             << QByteArray("\xff\x4f\xff\x51\x00\x29\x00\x00\x00\x00\xff\xff\x00\x00\xff\xff"
                                           "\x00\x00\x00\x00\x00\x00\x00\x00", 24);
    }
    // Each file claims more pixels than the limits allow. The document must answer with the size
    // warning alone, not a warning from the image library.
    void hugeHeadersAreRefused() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        WarningRecorder warnings;
        ZELFIFIMG doc(path(name));
        QVERIFY(!doc.getBitmap());
        QCOMPARE(warnings.texts, QStringList{tooLarge});
    }

    // FreeImage loads a GIF's first frame at the frame's own size, so a logical
    // screen beyond the limits does not refuse a frame within them, nor the reverse.
    void gifFrameSizeCounts_data() {
        QTest::addColumn<int>("screenWidth");
        QTest::addColumn<int>("screenHeight");
        QTest::addColumn<int>("frameWidth");
        QTest::addColumn<int>("frameHeight");
        QTest::addColumn<QString>("warning");
        QTest::newRow("screen as large as the frame") << 4 << 4 << 4 << 4 << QString();
        QTest::newRow("screen too wide") << 7000 << 10 << 4 << 4 << QString();
        QTest::newRow("screen too small") << 2 << 2 << 4 << 5 << QString();
        QTest::newRow("screen left empty") << 0 << 0 << 5 << 6 << QString();
        QTest::newRow("frame too small") << 100 << 100 << 2 << 4 << tooSmall;
    }
    void gifFrameSizeCounts() {
        QFETCH(int, screenWidth);
        QFETCH(int, screenHeight);
        QFETCH(int, frameWidth);
        QFETCH(int, frameHeight);
        QFETCH(QString, warning);
        QFile file(path("frame.gif"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(gifFile(screenWidth, screenHeight, frameWidth, frameHeight, true));
        file.close();
        WarningRecorder warnings;
        ZELFIFIMG doc(path("frame.gif"));
        if (warning.isEmpty()) {
            QVERIFY(doc.getBitmap());
            QCOMPARE(warnings.texts, QStringList());
            QCOMPARE(doc.getImageDesc().width, frameWidth);
            QCOMPARE(doc.getImageDesc().height, frameHeight);
            QCOMPARE(doc.pixelFormatCode(), int(PIXEL_BGRA8));
        } else {
            QVERIFY(!doc.getBitmap());
            QCOMPARE(warnings.texts, QStringList{warning});
        }
    }

private:
    // A GIF of one frame, every pixel colour 0 (white) of a two-colour table, after a
    // graphic control extension; the codes are 3 bits wide, a clear code before each
    // pixel keeps the code table from growing.
    static QByteArray gifFile(int screenWidth, int screenHeight, int frameWidth, int frameHeight,
                              bool withPixels) {
        // The logical screen size goes right after the signature; the frame's own size follows in
        // the image descriptor.
        QByteArray gif("GIF89a");
        putLittle(gif, quint32(screenWidth), 2);
        putLittle(gif, quint32(screenHeight), 2);
        gif.append("\x80\x00\x00", 3);
        gif.append("\xff\xff\xff\x00\x00\x00", 6);
        gif.append("\x21\xf9\x04\x00\x00\x00\x00\x00", 8);
        gif.append('\x2c');
        // The frame's left and top position, both 0.
        putLittle(gif, 0, 4);
        putLittle(gif, quint32(frameWidth), 2);
        putLittle(gif, quint32(frameHeight), 2);
        gif.append('\x00');
        // Without pixels the file stops after the image descriptor, which is all the huge-frame
        // row needs.
        if (!withPixels) return gif;
        gif.append('\x02');
        QByteArray codes;
        quint32 bits = 0;
        int count = 0;
        // Packs 3-bit codes least significant bit first and emits each full byte. For example,
        // codes 4, 0, 4 fill 9 bits: byte 4 goes out and 1 bit stays pending.
        auto put = [&](quint32 code) {
            bits |= code << count;
            for (count += 3; count >= 8; count -= 8, bits >>= 8) codes.append(char(bits & 0xFF));
        };
        // Each pixel is a clear code followed by colour 0, so the code table never grows past 3
        // bits.
        for (int i = 0; i < frameWidth * frameHeight; ++i) put(4), put(0);
        put(5);
        // Flushes the last partly filled byte.
        if (count) codes.append(char(bits & 0xFF));
        // The code bytes are split into sub-blocks of at most 255 bytes, each preceded by its
        // length.
        for (int at = 0; at < codes.size(); at += 255) {
            const QByteArray block = codes.mid(at, 255);
            gif.append(char(block.size()));
            gif.append(block);
        }
        gif.append("\x00\x3b", 2);
        return gif;
    }
    // Writes v as four bytes, most significant first, as PNG lengths and CRCs need.
    static void putBig32(QByteArray& out, quint32 v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.append(char((v >> shift) & 0xFF));
    }
    // Writes the lowest bytes bytes of v, least significant first; a count below 4 drops the high
    // bytes.
    static void putLittle(QByteArray& out, quint32 v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.append(char((v >> (8 * i)) & 0xFF));
    }
    // The length field counts only the data, while the CRC covers the type and the data.
    static void putChunk(QByteArray& png, const QByteArray& type, const QByteArray& data) {
        const QByteArray chunk = type + data;
        putBig32(png, quint32(data.size()));
        png.append(chunk);
        quint32 crc = 0xFFFFFFFFu;
        for (char c : chunk) {
            crc ^= quint8(c);
            // One bit at a time of the reflected CRC-32 that PNG uses. The mask is all ones
            // exactly when the low bit is set.
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        // The final inversion completes the standard CRC-32 value stored after each chunk.
        putBig32(png, crc ^ 0xFFFFFFFFu);
    }
    // A well-formed PNG whose header claims 100000 x 100000 pixels, with a
    // scrap of compressed data after it.
    static QByteArray hugePng() {
        QByteArray png("\x89PNG\r\n\x1a\n", 8);
        QByteArray header;
        putBig32(header, 100000);
        putBig32(header, 100000);
        header.append("\x08\x02\x00\x00\x00", 5);
        // The size sits in a well-formed header with a valid CRC, so the refusal must come from
        // the size check and not from a damaged chunk.
        putChunk(png, "IHDR", header);
        putChunk(png, "IDAT", QByteArray("\x78\x9c\x63\x00\x00", 5));
        putChunk(png, "IEND", QByteArray());
        return png;
    }
    // A bitmap file header and info header for 60000 x 60000 pixels of 24 bits, no pixels.
    static QByteArray hugeBmp() {
        QByteArray bmp("BM");
        // Declared file size and pixel offset are both 54, the 14-byte file header plus the
        // 40-byte info header, so no pixel bytes follow.
        putLittle(bmp, 54, 4);
        putLittle(bmp, 0, 4);
        putLittle(bmp, 54, 4);
        putLittle(bmp, 40, 4);
        putLittle(bmp, 60000, 4);
        putLittle(bmp, 60000, 4);
        putLittle(bmp, 1, 2);
        putLittle(bmp, 24, 2);
        // Six zero fields fill the rest of the 40-byte info header: 4 + 4 + 4 + 2 + 2 + 6 × 4 =
        // 40.
        for (int i = 0; i < 6; ++i) putLittle(bmp, 0, 4);
        return bmp;
    }
};

// The class declares Q_OBJECT inside this source file, so the moc output included below has to be
// compiled along with it.
VELARIN_TEST_MAIN(TestZelFiFimg)
#include "tst_zelfifimg.moc"
