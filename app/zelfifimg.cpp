#include "zelfifimg.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPainterPath>

#include <emmintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "messages.h"
#include "picturememory.h"
#include "savedfile.h"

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

ZELFIFIMG::ZELFIFIMG(const QString& name, const DecoderProcess::WhileWaiting& whileDecoding) {
    setFileName(name);
    if (load(whileDecoding)) buildEngineDescriptors();
}

ZELFIFIMG::ZELFIFIMG(const QImage& picture) {
    if (!checkImageSize(picture.width(), picture.height())) return;
    const QImage converted = convertedPicture(picture, QImage::Format_RGB32, PictureUse::Pasted);
    setFileName(QStringLiteral("Image"));
    if (converted.isNull()) return;
    const int width = converted.width();
    const int height = converted.height();
    bitmap = FreeImage_AllocateT(FIT_BITMAP, width, height, 32, 0, 0, 0);
    if (!bitmap) {
        tellMemoryShort();
        return;
    }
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
bool ZELFIFIMG::load(const DecoderProcess::WhileWaiting& whileDecoding) {
    qDebug().noquote().nospace() << "Attempting to load: " << QString::fromLocal8Bit(path8bit);
    if (!fileIsReadable()) return false;
    int refusal = 0;
    PixelStore::Lease pixels = PixelStore::acquire(&refusal);
    if (!pixels) {
        const QString why = QString::fromLocal8Bit(std::strerror(refusal));
        qDebug().noquote() << "The system refused the pixel store:" << why;
        return refuseEveryFile(translated("No picture can be opened now: the system refused the shared memory that "
                                          "holds the picture's pixels (%1).")
                                   .arg(why));
    }
    // A decode the caller stopped (the user leaves) is no fault of the file's.
    bool stopped = false;
    DecoderProcess::Reply reply = DecoderProcess::decode(
        path8bit, pixels->fd(),
        !whileDecoding ? DecoderProcess::WhileWaiting()
                       : [&whileDecoding, &stopped](int32_t width, int32_t height) {
                             const DecoderProcess::WaitAnswer answer = whileDecoding(width, height);
                             stopped = stopped || answer == DecoderProcess::WaitAnswer::Stop;
                             return answer;
                         });
    if (stopped) {
        qDebug().noquote() << "The load of" << fileName() << "was stopped";
        return false;
    }
    using Outcome = DecoderProcess::Reply::Outcome;
    if (reply.outcome == Outcome::CouldNotStart)
        return refuseEveryFile(translated("The picture decoder velarin-decoder cannot be started (%1), so no "
                                          "picture can be opened. It is looked for beside the program, at %2.")
                                   .arg(reply.startFailure, QDir::toNativeSeparators(DecoderProcess::program())));
    if (reply.outcome == Outcome::Refused)
        return refuseEveryFile(
            (reply.refused == DecoderProcess::Reply::Refusal::Limits
                 ? translated("No picture can be opened now: the system refused to set the limits of the picture "
                              "decoder (%1).")
                 : translated("No picture can be opened now: the system refused to start a new process for the "
                              "picture decoder (%1)."))
                .arg(reply.startFailure));
    if (reply.outcome == Outcome::Completed) fileFormat = reply.result.fileFormat;
    if (!acceptDecodedPicture(reply)) return false;
    tags = std::move(reply.tags);
    return wrapPixelStore(std::move(pixels), reply.result);
}

// Not the file's fault: no file can be opened until the decoder can run and
// the system gives it what it refused.
bool ZELFIFIMG::refuseEveryFile(const QString& message) {
    noFileCanBeTried = true;
    showMessage(message);
    return false;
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

// Each refusal with its one warning; a decoder that crashed, ran out of its
// budget of time or memory, or answered nonsense, counts as a file FreeImage
// could not load. One that a limit of the user's session stopped is told as
// that limit: the file may be fine, and a smaller one may fit.
bool ZELFIFIMG::acceptDecodedPicture(const DecoderProcess::Reply& reply) const {
    const QString name = fileName();
    const DecodeResult& result = reply.result;
    if (reply.outcome == DecoderProcess::Reply::Outcome::StoppedByUserLimit) {
        const bool processor = reply.userLimit == DecoderProcess::Reply::UserLimit::ProcessorTime;
        qDebug().noquote() << "The decoder was stopped by the session's" << (processor ? "RLIMIT_CPU" : "RLIMIT_FSIZE")
                           << reply.userLimitValue << "for" << name;
        showMessage((processor ? translated("The picture decoder was stopped by the processor-time limit of this "
                                            "session (%1 s) before it could decode %2.")
                               : translated("The picture decoder was stopped by the file-size limit of this session "
                                            "(%1 bytes) before it could decode %2."))
                        .arg(reply.userLimitValue)
                        .arg(name));
        return false;
    }
    if (reply.outcome != DecoderProcess::Reply::Outcome::Completed) {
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
// The window maps only what the picture fills: where even that is more than its
// address space allows, the memory is short, not the file at fault.
bool ZELFIFIMG::wrapPixelStore(PixelStore::Lease pixels, const DecodeResult& result) {
    const bool bytes = result.pixelKind == PIXEL_BGRA8;
    const size_t pitch = size_t(result.width) * bytesPerPixel(result.pixelKind);
    if (const int error = pixels->map(pitch * size_t(result.height))) {
        qDebug().noquote() << "The pixels of" << fileName()
                           << "cannot be mapped:" << QString::fromLocal8Bit(std::strerror(error));
    } else {
        bitmap = FreeImage_ConvertFromRawBitsEx(FALSE, pixels->bits(), bytes ? FIT_BITMAP : FIT_RGBF, result.width,
                                                result.height, int(pitch), bytes ? 32 : 96,
                                                bytes ? FI_RGBA_RED_MASK : 0, bytes ? FI_RGBA_GREEN_MASK : 0,
                                                bytes ? FI_RGBA_BLUE_MASK : 0, FALSE);
    }
    if (!bitmap) {
        tags.clear();
        showMessage(translated("There is insufficient memory on your platform"));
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
    // Without memory for the copy the clipboard keeps what it held.
    const QImage copy = copiedPicture(toQImage(), PictureUse::ClipboardCopy);
    if (!copy.isNull()) QGuiApplication::clipboard()->setImage(copy, QClipboard::Clipboard);
}

// ---- Saving and metadata ------------------------------------------------------------

bool ZELFIFIMG::save() const { return saveTo(filePath()); }

bool ZELFIFIMG::saveTo(const QString& path) const {
    qDebug().noquote().nospace() << "Saving File: " << path;
    QString why;
    if (writeWholeFile(toQImage(), path, &why)) {
        qDebug().noquote().nospace() << "QT saved the file: " << path;
        return true;
    }
    qDebug().noquote() << "The save failed:" << why;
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

namespace {

// The bins of a band of rows, as two pair tables: red with green and blue with luma,
// 32 x 32 each, so a pixel costs two counts instead of four; the four histogram rows
// are the tables' marginals. Two lanes each, for even and odd pixels, so that a run
// of one colour does not wait on its own counts.
struct BinPairs {
    uint32_t redGreen[2][1024] = {};
    uint32_t blueLuma[2][1024] = {};
};

inline void countPixel(unsigned r, unsigned g, unsigned b, uint32_t* redGreen, uint32_t* blueLuma) {
    // The luma bin is ((299 R + 587 G + 114 B) >> 10) >> 3 in one shift.
    const unsigned lumaBin = (299 * r + 587 * g + 114 * b) >> 13;
    ++redGreen[(r >> 3) << 5 | (g >> 3)];
    ++blueLuma[(b >> 3) << 5 | lumaBin];
}

// 8-bit rows, four pixels at a time: red, green and blue as fields of the 32-bit
// words, the luma by two multiply-adds of 16-bit pairs, both pair indices at once;
// the counts stay scalar. Measured at 30 MP: 26 against 52 ms for word by word.
void countByteRows(const BYTE* bits, unsigned pitch, unsigned width, unsigned firstRow, unsigned endRow,
                   BinPairs& pairs) {
    const __m128i blueRed = _mm_set1_epi32(0x00FF00FF);
    const __m128i lowByte = _mm_set1_epi32(0xFF);
    const __m128i blueRedWeights = _mm_set1_epi32((299 << 16) | 114);
    const __m128i greenWeight = _mm_set1_epi32(587);
    const __m128i redField = _mm_set1_epi32(0x3E0);
    const __m128i greenField = _mm_set1_epi32(0x1F);
    const __m128i blueBin = _mm_set1_epi32(0xF8);
    alignas(16) uint32_t redGreen[4];
    alignas(16) uint32_t blueLuma[4];
    for (unsigned y = firstRow; y < endRow; ++y) {
        const BYTE* line = bits + size_t(y) * pitch;
        unsigned x = 0;
        for (; x + 4 <= width; x += 4) {
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 4 * size_t(x)));
            const __m128i green = _mm_and_si128(_mm_srli_epi32(p, 8), lowByte);
            const __m128i luma = _mm_add_epi32(_mm_madd_epi16(_mm_and_si128(p, blueRed), blueRedWeights),
                                               _mm_madd_epi16(green, greenWeight));
            _mm_store_si128(reinterpret_cast<__m128i*>(redGreen),
                            _mm_or_si128(_mm_and_si128(_mm_srli_epi32(p, 14), redField),
                                         _mm_and_si128(_mm_srli_epi32(p, 11), greenField)));
            _mm_store_si128(reinterpret_cast<__m128i*>(blueLuma),
                            _mm_or_si128(_mm_slli_epi32(_mm_and_si128(p, blueBin), 2), _mm_srli_epi32(luma, 13)));
            for (int k = 0; k < 4; ++k) {
                ++pairs.redGreen[k & 1][redGreen[k]];
                ++pairs.blueLuma[k & 1][blueLuma[k]];
            }
        }
        for (; x < width; ++x) {
            uint32_t word;
            std::memcpy(&word, line + 4 * size_t(x), 4);
            countPixel((word >> 16) & 0xFFu, (word >> 8) & 0xFFu, word & 0xFFu, pairs.redGreen[0], pairs.blueLuma[0]);
        }
    }
}

// Float rows: blue, green, red, each turned into its 8-bit level.
void countFloatRows(const BYTE* bits, unsigned pitch, unsigned width, unsigned firstRow, unsigned endRow,
                    BinPairs& pairs) {
    auto level = [](float v) { return unsigned(int(v * 255.0f)) & 0xFFu; };
    for (unsigned y = firstRow; y < endRow; ++y) {
        const float* s = reinterpret_cast<const float*>(bits + size_t(y) * pitch);
        for (unsigned x = 0; x < width; ++x, s += 3)
            countPixel(level(s[2]), level(s[1]), level(s[0]), pairs.redGreen[x & 1], pairs.blueLuma[x & 1]);
    }
}

using RowCounter = void (*)(const BYTE*, unsigned, unsigned, unsigned, unsigned, BinPairs&);

// One core cannot count a large picture in a quarter of a render (26 against 50 ms at
// 30 MP): bands of rows go to a few threads, and the GUI thread waits for their counts
// (12 ms with four). Pictures below two bands stay on the GUI thread alone.
constexpr size_t PixelsPerBand = size_t(1) << 20;
constexpr unsigned MaxBands = 4;

void countBands(RowCounter countRows, const BYTE* bits, unsigned pitch, unsigned width, unsigned height, std::vector<BinPairs>& bands) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t wanted = size_t(width) * height / PixelsPerBand;
    const unsigned count = unsigned(std::max<size_t>(1, std::min<size_t>({wanted, MaxBands, cores, height})));
    bands.resize(count);
    std::vector<std::thread> helpers;
    helpers.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned first = unsigned(uint64_t(height) * i / count);
        const unsigned end = unsigned(uint64_t(height) * (i + 1) / count);
        BinPairs& pairs = bands[i];
        auto work = [=, &pairs] { countRows(bits, pitch, width, first, end, pairs); };
        // The last band, and any band no thread could be started for, is counted here.
        bool started = false;
        if (i + 1 < count) {
            try {
                helpers.emplace_back(work);
                started = true;
            } catch (const std::exception&) {
                // No thread (std::system_error), or no memory for its start (std::bad_alloc).
            }
        }
        if (!started) work();
    }
    for (std::thread& helper : helpers) helper.join();
}

// One count's bins added to the four histograms.
void addBins(const BinPairs& pairs, uint32_t (&bins)[4][32]) {
    for (int lane = 0; lane < 2; ++lane)
        for (int i = 0; i < 32; ++i)
            for (int j = 0; j < 32; ++j) {
                const uint32_t redGreen = pairs.redGreen[lane][i * 32 + j];
                const uint32_t blueLuma = pairs.blueLuma[lane][i * 32 + j];
                bins[0][i] += redGreen;
                bins[1][j] += redGreen;
                bins[2][i] += blueLuma;
                bins[3][j] += blueLuma;
            }
}

}  // namespace

void ZELFIFIMG::computeHistogramBins() {
    std::memset(histogramBins, 0, sizeof histogramBins);
    const int32_t kind = pixelFormatCode();
    if (kind == PIXEL_NONE) return;
    const BYTE* bits = FreeImage_GetBits(bitmap);
    const unsigned pitch = FreeImage_GetPitch(bitmap);
    const unsigned width = FreeImage_GetWidth(bitmap);
    const unsigned height = FreeImage_GetHeight(bitmap);
    const RowCounter countRows = kind == PIXEL_BGRA8 ? countByteRows : countFloatRows;
    std::vector<BinPairs> bands;
    try {
        countBands(countRows, bits, pitch, width, height, bands);
    } catch (const std::bad_alloc&) {
        // No memory for the bands' counts: one count of every row, here.
        BinPairs whole;
        countRows(bits, pitch, width, 0, height, whole);
        addBins(whole, histogramBins);
        return;
    }
    for (const BinPairs& pairs : bands) addBins(pairs, histogramBins);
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

namespace {
// The tone curve the engine is handed: the tone curve widget's table.
constexpr int32_t EngineToneTableSize = 256;
}  // namespace

// A document the engine may read or write: pixels in one of the two engine forms.
bool ZELFIFIMG::hasEnginePixels() const {
    return bitmap && pixelFormatCode() != PIXEL_NONE;
}

// ---- Engine operations ---------------------------------------------------------------------

float ZELFIFIMG::estimateSNR() const {
    float minimum[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    if (pixelFormatCode() == PIXEL_RGBF) {
        const unsigned width = FreeImage_GetWidth(bitmap);
        const unsigned height = FreeImage_GetHeight(bitmap);
        for (unsigned y = 0; y < height; ++y) {
            const float* pixel = reinterpret_cast<const float*>(FreeImage_GetScanLine(bitmap, int(y)));
            for (unsigned x = 0; x < width; ++x, pixel += 3) {
                for (int c = 0; c < 3; ++c) {
                    const float v = pixel[c];
                    if (v < minimum[c] && v > 0.0f)
                        minimum[c] = v;
                }
            }
        }
    }
    const float smallest = std::min(minimum[0], std::min(minimum[1], minimum[2]));
    float range = 1.0f / smallest;
    if (range < 2.0f)
        range = 2.0f;
    if (range > 1e9f)
        range = 1e9f;
    qDebug().nospace() << "SNR Calculated : " << range;
    return range;
}

void ZELFIFIMG::analyse(EngineContext* context, DrcParams params, int32_t dynamicRange) {
    if (!hasEnginePixels()) {
        qDebug().noquote() << "Analysis skipped: the document holds no engine pixels";
        return;
    }
    const AnalysisDesc desc = {imageDesc, dynamicRange, 4, 4};
    int32_t result = VrkDRC_PreAnalyze(context, desc);
    if (result != VRK_OK)
        qDebug().nospace() << "VrkDRC_PreAnalyzeBlock failed: " << result;
    result = VrkDRC_AnalyzeBlock(context, wholeBlock);
    if (result != VRK_OK)
        qDebug().nospace() << "VrkDRC_AnalyzeBlock failed: " << result;
    result = VrkDRC_PostAnalyze(context, &params, dynamicRange);
    if (result != VRK_OK)
        qDebug().nospace() << "VrkDRC_PostAnalyze failed: " << result;
    result = VrkDRC_Process(context, params);
    if (result != VRK_OK)
        qDebug().nospace() << "VrkDRC_Process failed: " << result;
}

void ZELFIFIMG::render(const ZELFIFIMG* input, EngineContext* context, int32_t blend,
                       const float* toneTable) {
    // Both blocks must have pixel memory and describe the same rectangle.
    if (!hasEnginePixels() || pixelFormatCode() != PIXEL_BGRA8 || !input->hasEnginePixels() ||
        input->wholeBlock.width != wholeBlock.width || input->wholeBlock.height != wholeBlock.height)
        return;
    const ToneCurve curve = {EngineToneTableSize, toneTable};
    VrkDRC_PreRender(context, imageDesc, &curve, blend);
    VrkDRC_RenderBlock(context, input->wholeBlock, wholeBlock);
    VrkDRC_PostRender(context, 0);
}
