#ifndef ZELFIFIMG_H
#define ZELFIFIMG_H

#include <QByteArray>
#include <QFileInfo>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QString>

#include <FreeImage.h>

#include <cstdint>
#include <vector>

#include "decoderprocess.h"
#include "picturedecoder.h"
#include "pixelstore.h"
#include "tarnwick.h"

class QPainterPath;

// One tag of a FreeImage metadata model.
struct MetadataEntry {
    QString key;
    QString description;
    QString value;
};

// Refuses pictures beyond the size limits (picturedecoder.h), with the user's warning.
bool checkImageSize(int32_t width, int32_t height);

// Routes FreeImage's and libtiff's messages to the debug output, dropping
// libtiff's warnings about tags it does not know. Safe to call more than once.
void installImageLibraryMessageFilter();

// The image document: one FreeImage bitmap, either 32-bit BGRA or three floats
// BGR in 0..1, rows top to bottom, with its file name and engine records. A
// picture loaded from a file is decoded by the decoder program; its bitmap
// wraps the pixel store the decoder wrote, and its metadata are the tags the
// decoder read.
class ZELFIFIMG {
public:
    // whileDecoding runs while the decoder program works (see DecoderProcess).
    explicit ZELFIFIMG(const QString& fileName, const DecoderProcess::WhileWaiting& whileDecoding = {});
    explicit ZELFIFIMG(const QImage& picture);
    explicit ZELFIFIMG(const ZELFIFIMG* source);
    ~ZELFIFIMG();

    ZELFIFIMG(const ZELFIFIMG&) = delete;
    ZELFIFIMG& operator=(const ZELFIFIMG&) = delete;

    // File names.
    void setFileName(const QString& name);
    void makeOutputName(const QString& sourcePath);
    void moveToDir(const QString& dir);
    QString filePath() const;
    QString fileName() const;
    QString completeBaseName() const;
    QString canonicalPath() const;
    QString suffix() const;
    QString formatName() const;
    QString formatDescription() const;

    // Picture queries.
    int32_t pixelCount() const;
    QString megapixelText() const;
    bool isHDR() const;
    int32_t pixelFormatCode() const;

    // Qt pictures of an 8-bit document.
    QImage toQImage() const;
    QPixmap toPixmap() const;
    void copyToClipboard() const;

    // Saving and metadata: the picture under the document's name or another,
    // whole or not at all, with the save warning when it fails.
    bool save() const;
    bool saveTo(const QString& path) const;
    QList<MetadataEntry> readMetadata(FREE_IMAGE_MDMODEL model) const;

    // Histogram: 4 rows (red, green, blue, luma) of 32 bins each.
    void computeHistogramBins();
    void histogramPaths(QPainterPath paths[4]);

    // Engine operations: the dynamic range of a float picture, the analysis of an input
    // document, the render of an input document into this output document.
    bool hasEnginePixels() const;
    float estimateSNR() const;
    void analyse(EngineContext* context, DrcParams params, int32_t dynamicRange);
    void render(const ZELFIFIMG* input, EngineContext* context, int32_t blend, const float* toneTable);

    // Read access to the document's state.
    FIBITMAP* getBitmap() const { return bitmap; }
    // True when no file, this one or another, could be tried: the decoder
    // program cannot be started, or the system refused it a process, its
    // limits or a pixel store. A limit that stopped this file's decode is not
    // such a refusal: a smaller picture may fit it.
    bool noFileCanBeTriedNow() const { return noFileCanBeTried; }
    const QFileInfo& getFileInfo() const { return fileInfo; }
    const QByteArray& getPath8bit() const { return path8bit; }
    int getFileFormat() const { return fileFormat; }
    const ImageDesc& getImageDesc() const { return imageDesc; }
    const BlockDesc& getWholeBlock() const { return wholeBlock; }
    uint32_t histogramBin(int row, int bin) const { return histogramBins[row][bin]; }

private:
    bool load(const DecoderProcess::WhileWaiting& whileDecoding);
    bool refuseEveryFile(const QString& message);
    bool fileIsReadable() const;
    bool acceptDecodedPicture(const DecoderProcess::Reply& reply) const;
    bool wrapPixelStore(PixelStore::Lease pixels, const DecodeResult& result);
    void buildEngineDescriptors();
    void unloadBitmap();

    QFileInfo fileInfo;
    QByteArray path8bit;
    int fileFormat = FIF_UNKNOWN;
    FIBITMAP* bitmap = nullptr;
    ImageDesc imageDesc = {};
    BlockDesc wholeBlock = {};
    uint32_t histogramBins[4][32] = {};
    PixelStore::Lease store;         // the pixels of a picture loaded from a file
    std::vector<TagRecord> tags;     // its metadata, every model
    bool noFileCanBeTried = false;
};

#endif  // ZELFIFIMG_H
