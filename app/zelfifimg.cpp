#include "zelfifimg.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPainterPath>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "imageviewer.h"

namespace {

QString translated(const char* text) {
    return QCoreApplication::translate("ZELFIFIMG", text);
}

}  // namespace

void installImageLibraryMessageFilter() {
    routeImageLibraryMessages([](const std::string& text) { qDebug().noquote() << QString::fromStdString(text); });
}

bool checkImageSize(int32_t width, int32_t height) {
    if (width > MaxImageWidth || height > MaxImageHeight) {
        showMessage(translated("This image is too large. The application only supports images up to %1x%2")
                        .arg(MaxImageWidth)
                        .arg(MaxImageHeight));
        return false;
    }
    if (width < MinImageSide || height < MinImageSide) {
        showMessage(translated("This image is too small. The application only supports images larger than %1x%2")
                        .arg(MinImageSide)
                        .arg(MinImageSide));
        return false;
    }
    return true;
}

// ---- Construction ---------------------------------------------------------------

ZELFIFIMG::ZELFIFIMG(const QString& name) {
    setFileName(name);
    if (load()) buildEngineDescriptors();
}

ZELFIFIMG::ZELFIFIMG(const QImage& picture) {
    if (!checkImageSize(picture.width(), picture.height())) return;
    const QImage converted = picture.convertToFormat(QImage::Format_RGB32);
    setFileName(QStringLiteral("Image"));
    const int width = converted.width();
    const int height = converted.height();
    bitmap = FreeImage_AllocateT(FIT_BITMAP, width, height, 32, 0, 0, 0);
    if (!bitmap) return;
    const size_t rowBytes = size_t(width) * 4;
    BYTE* bits = FreeImage_GetBits(bitmap);
    const size_t pitch = FreeImage_GetPitch(bitmap);
    for (int row = 0; row < height; ++row)
        std::memcpy(bits + row * pitch, converted.constScanLine(row), rowBytes);
    buildEngineDescriptors();
}

ZELFIFIMG::ZELFIFIMG(const ZELFIFIMG* source) {
    if (source->bitmap) {
        bitmap = FreeImage_AllocateT(FIT_BITMAP, FreeImage_GetWidth(source->bitmap),
                                     FreeImage_GetHeight(source->bitmap), 32, 0, 0, 0);
        buildEngineDescriptors();
    }
    makeOutputName(source->filePath());
}

ZELFIFIMG::~ZELFIFIMG() {
    unloadBitmap();
}

// ---- Loading ----------------------------------------------------------------------

// The file's checks stay here; the header refusal, FreeImage's decode and the
// conversion run in the decoder program, whose faults cannot reach this one.
bool ZELFIFIMG::load() {
    qDebug().noquote().nospace() << "Attempting to load: " << QString::fromLocal8Bit(path8bit);
    if (!fileIsReadable()) return false;
    PixelStore::Lease pixels = PixelStore::acquire();
    if (!pixels) {
        showMessage(translated("Unable to load %1.").arg(fileName()));
        return false;
    }
    DecoderProcess::Reply reply = DecoderProcess::decode(path8bit, pixels->fd());
    if (reply.completed) fileFormat = reply.result.fileFormat;
    if (!acceptDecodedPicture(reply)) return false;
    tags = std::move(reply.tags);
    return wrapPixelStore(std::move(pixels), reply.result);
}

bool ZELFIFIMG::fileIsReadable() const {
    if (!fileInfo.exists()) {
        showMessage(translated("Unable to load %1. File does not exist.").arg(fileName()));
        return false;
    }
    if (!fileInfo.isReadable()) {
        showMessage(translated("Unable to load %1. File cannot be read.").arg(fileName()));
        return false;
    }
    return true;
}

// Each refusal with its one warning; a decoder that crashed, ran out of time or
// memory, or answered nonsense, counts as a file FreeImage could not load.
bool ZELFIFIMG::acceptDecodedPicture(const DecoderProcess::Reply& reply) const {
    const QString name = fileName();
    const DecodeResult& result = reply.result;
    if (!reply.completed) {
        qDebug().noquote() << "The decoder gave no usable reply for" << name;
        showMessage(translated("Unable to load %1.").arg(name));
        return false;
    }
    switch (result.outcome) {
    case DecodeOutcome::Loaded:
        return true;
    case DecodeOutcome::FormatUnknown:
        showMessage(translated("Unable to load %1. File format unknown.").arg(name));
        return false;
    case DecodeOutcome::Unsupported:
        showMessage(translated("Unable to load %1. Un-supported File Format.").arg(name));
        return false;
    case DecodeOutcome::SizeRefused:
        if (!checkImageSize(result.width, result.height)) return false;
        break;
    case DecodeOutcome::Failed:
        break;
    }
    showMessage(translated("Unable to load %1.").arg(name));
    return false;
}

// The document's bitmap is a header over the store's memory, without a copy.
bool ZELFIFIMG::wrapPixelStore(PixelStore::Lease pixels, const DecodeResult& result) {
    const bool bytes = result.pixelKind == PIXEL_BGRA8;
    const int pitch = int(size_t(result.width) * bytesPerPixel(result.pixelKind));
    bitmap = FreeImage_ConvertFromRawBitsEx(FALSE, pixels->bits(), bytes ? FIT_BITMAP : FIT_RGBF, result.width,
                                            result.height, pitch, bytes ? 32 : 96,
                                            bytes ? FI_RGBA_RED_MASK : 0, bytes ? FI_RGBA_GREEN_MASK : 0,
                                            bytes ? FI_RGBA_BLUE_MASK : 0, FALSE);
    if (!bitmap) {
        tags.clear();
        return false;
    }
    store = std::move(pixels);
    return true;
}

void ZELFIFIMG::buildEngineDescriptors() {
    if (!bitmap) return;
    const int32_t width = int32_t(FreeImage_GetWidth(bitmap));
    const int32_t height = int32_t(FreeImage_GetHeight(bitmap));
    imageDesc.width = width;
    imageDesc.height = height;
    imageDesc.interleaved = 1;
    imageDesc.chromaLayout = 0;
    imageDesc.reserved6 = VRK_RESERVED6;
    wholeBlock.width = width;
    wholeBlock.height = height;
    wholeBlock.x = 0;
    wholeBlock.y = 0;
    wholeBlock.reserved8 = 0;
    wholeBlock.plane0 = FreeImage_GetBits(bitmap);
    // The words that tell the two pixel forms apart.
    struct Form {
        int32_t colorModel, extraPosition, sampleType, transfer, bytesPerPixel;
    };
    static constexpr Form bgra8 = {VRK_MODEL_RGBX, VRK_EXTRA_LAST, VRK_SAMPLE_U8, VRK_TRANSFER_SRGB, 4};
    static constexpr Form rgbf = {VRK_MODEL_RGB, VRK_EXTRA_NONE, VRK_SAMPLE_F32, VRK_TRANSFER_LINEAR, 12};
    const int32_t kind = pixelFormatCode();
    if (kind == PIXEL_NONE) return;
    const Form& form = kind == PIXEL_BGRA8 ? bgra8 : rgbf;
    imageDesc.colorModel = form.colorModel;
    imageDesc.extraPosition = form.extraPosition;
    imageDesc.sampleType = form.sampleType;
    imageDesc.transfer = form.transfer;
    wholeBlock.stride0 = form.bytesPerPixel * width;
}

void ZELFIFIMG::unloadBitmap() {
    if (bitmap) FreeImage_Unload(bitmap);
    bitmap = nullptr;
    store.reset();
    tags.clear();
}

// ---- Names ------------------------------------------------------------------------

void ZELFIFIMG::setFileName(const QString& name) {
    fileInfo.setFile(name);
    path8bit = QDir::toNativeSeparators(fileInfo.absoluteFilePath()).toLocal8Bit();
}

void ZELFIFIMG::makeOutputName(const QString& sourcePath) {
    const QFileInfo source(sourcePath);
    setFileName(source.path() + QLatin1Char('/') + source.completeBaseName() + QLatin1String("_vrk.") +
                QLatin1String("jpg"));
    qDebug().noquote().nospace() << "New filename: " << filePath();
}

void ZELFIFIMG::moveToDir(const QString& dir) {
    if (dir.isEmpty()) return;
    setFileName(dir + QLatin1Char('/') + fileName());
    qDebug().noquote().nospace() << "Filename changed to: " << filePath();
}

QString ZELFIFIMG::filePath() const { return fileInfo.absoluteFilePath(); }
QString ZELFIFIMG::fileName() const { return fileInfo.fileName(); }
QString ZELFIFIMG::completeBaseName() const { return fileInfo.completeBaseName(); }
// Qt 6 resolves the folder of a file that does not exist; a document without a
// file (a pasted picture) has no canonical folder.
QString ZELFIFIMG::canonicalPath() const { return fileInfo.exists() ? fileInfo.canonicalPath() : QString(); }
QString ZELFIFIMG::suffix() const { return fileInfo.suffix(); }

QString ZELFIFIMG::formatName() const {
    const char* text = fileFormat >= 0 ? FreeImage_GetFormatFromFIF(FREE_IMAGE_FORMAT(fileFormat)) : nullptr;
    return text ? QString::fromLatin1(text) : QString();
}

QString ZELFIFIMG::formatDescription() const {
    const char* text = fileFormat >= 0 ? FreeImage_GetFIFDescription(FREE_IMAGE_FORMAT(fileFormat)) : nullptr;
    return text ? QString::fromLatin1(text) : QString();
}

// ---- Picture queries ----------------------------------------------------------------

int32_t ZELFIFIMG::pixelCount() const {
    if (!bitmap) return 0;
    return int32_t(FreeImage_GetWidth(bitmap)) * int32_t(FreeImage_GetHeight(bitmap));
}

QString ZELFIFIMG::megapixelText() const {
    return QString::asprintf("%.2f", double(pixelCount()) / 1000000.0);
}

bool ZELFIFIMG::isHDR() const {
    if (!bitmap) return false;
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(bitmap);
    return type == FIT_RGBF || type == FIT_RGBAF;
}

int32_t ZELFIFIMG::pixelFormatCode() const {
    if (!bitmap) return PIXEL_NONE;
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(bitmap);
    if (type == FIT_BITMAP && FreeImage_GetBPP(bitmap) == 32) return PIXEL_BGRA8;
    if (type == FIT_RGBF) return PIXEL_RGBF;
    return PIXEL_NONE;
}

// ---- Qt pictures ----------------------------------------------------------------------

QImage ZELFIFIMG::toQImage() const {
    if (pixelFormatCode() != PIXEL_BGRA8) return QImage();
    return QImage(FreeImage_GetBits(bitmap), int(FreeImage_GetWidth(bitmap)), int(FreeImage_GetHeight(bitmap)),
                  qsizetype(FreeImage_GetPitch(bitmap)), QImage::Format_RGB32);
}

// Qt's raster pixmaps would share the wrapped bitmap memory; the view's pixmap
// must outlive the document and not change while the engine renders.
QPixmap ZELFIFIMG::toPixmap() const {
    return QPixmap::fromImage(toQImage().copy(), Qt::ThresholdDither);
}

void ZELFIFIMG::copyToClipboard() const {
    QGuiApplication::clipboard()->setImage(toQImage().copy(), QClipboard::Clipboard);
}

// ---- Saving and metadata ------------------------------------------------------------

bool ZELFIFIMG::save() {
    const QString path = filePath();
    qDebug().noquote().nospace() << "Saving File: " << path;
    if (toQImage().save(path, nullptr, -1)) {
        qDebug().noquote().nospace() << "QT saved the file: " << path;
        return true;
    }
    qDebug().noquote().nospace() << "QT could not save the file: " << path;
    qDebug().nospace() << " Supported QT formats: " << QImageWriter::supportedImageFormats();
    showMessage(translated("This image particular image cannot be saved in this format, please try "
                           "re-saving in a different format"));
    return false;
}

QList<MetadataEntry> ZELFIFIMG::readMetadata(FREE_IMAGE_MDMODEL model) const {
    QList<MetadataEntry> entries;
    if (!bitmap) return entries;
    // A loaded picture's tags came from the decoder; a pasted one's lie in its bitmap.
    std::vector<TagRecord> own;
    if (!store) readModelTags(bitmap, model, own);
    for (const TagRecord& tag : store ? tags : own) {
        if (tag.model != model) continue;
        entries.append({QString::fromStdString(tag.key), QString::fromStdString(tag.description),
                        QString::fromStdString(tag.value)});
    }
    return entries;
}

// ---- Histogram -------------------------------------------------------------------------

void ZELFIFIMG::computeHistogramBins() {
    std::memset(histogramBins, 0, sizeof histogramBins);
    const int32_t kind = pixelFormatCode();
    if (kind == PIXEL_NONE) return;
    const unsigned width = FreeImage_GetWidth(bitmap);
    const unsigned height = FreeImage_GetHeight(bitmap);
    auto count = [this](unsigned r, unsigned g, unsigned b) {
        const unsigned luma = (299 * r + 587 * g + 114 * b) >> 10;
        ++histogramBins[0][r >> 3];
        ++histogramBins[1][g >> 3];
        ++histogramBins[2][b >> 3];
        ++histogramBins[3][luma >> 3];
    };
    for (unsigned y = 0; y < height; ++y) {
        const BYTE* line = FreeImage_GetScanLine(bitmap, int(y));
        if (kind == PIXEL_BGRA8) {
            for (unsigned x = 0; x < width; ++x) count(line[4 * x + 2], line[4 * x + 1], line[4 * x]);
        } else {
            const float* s = reinterpret_cast<const float*>(line);
            auto level = [](float v) { return unsigned(int(v * 255.0f)) & 0xFFu; };
            for (unsigned x = 0; x < width; ++x)
                count(level(s[3 * x + 2]), level(s[3 * x + 1]), level(s[3 * x]));
        }
    }
}

void ZELFIFIMG::histogramPaths(QPainterPath paths[4]) {
    computeHistogramBins();
    for (int k = 0; k < 4; ++k) {
        uint32_t m = 1;
        for (uint32_t count : histogramBins[k]) m = count > m ? count : m;
        const float scale = 256.0f / float(m);
        paths[k].moveTo(0, float(histogramBins[k][0]) * scale);
        for (int i = 1; i < 32; ++i) paths[k].lineTo(8 * i, float(histogramBins[k][i]) * scale);
    }
}
