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

#include "tarnwick.h"

class QPainterPath;

// One tag of a FreeImage metadata model.
struct MetadataEntry {
    QString key;
    QString description;
    QString value;
};

// The pixel kinds a document can hold.
enum PixelKind : int32_t {
    PIXEL_NONE = 0,
    PIXEL_BGRA8 = 4,     // FIT_BITMAP, 32 bits: blue, green, red, ignored
    PIXEL_RGBF = 1001,   // FIT_RGBF: three floats blue, green, red in 0..1
};

// Size limits of every picture the application takes; they equal the size the
// engine is started with.
inline constexpr int32_t MaxImageWidth = 6000;
inline constexpr int32_t MaxImageHeight = 5000;
inline constexpr int32_t MinImageSide = 3;

// Refuses pictures beyond the limits above, with the user's warning.
bool checkImageSize(int32_t width, int32_t height);

// Routes FreeImage's and libtiff's messages to the debug output, dropping
// libtiff's warnings about tags it does not know. Safe to call more than once.
void installImageLibraryMessageFilter();

// The image document: one FreeImage bitmap, either 32-bit BGRA or three floats
// BGR in 0..1, rows top to bottom, with its file name and engine records.
class ZELFIFIMG {
public:
    explicit ZELFIFIMG(const QString& fileName);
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

    // Saving and metadata.
    bool save();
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
    const QFileInfo& getFileInfo() const { return fileInfo; }
    const QByteArray& getPath8bit() const { return path8bit; }
    int getFileFormat() const { return fileFormat; }
    const ImageDesc& getImageDesc() const { return imageDesc; }
    const BlockDesc& getWholeBlock() const { return wholeBlock; }
    uint32_t histogramBin(int row, int bin) const { return histogramBins[row][bin]; }

private:
    struct SampleRange {
        float minimum[3];
        float maximum[3];
        float overallMinimum;
        float overallMaximum;
    };

    bool load();
    void convertTo32Bits();
    void convertToRGBF();
    void normaliseFloat();
    SampleRange minMax() const;
    void buildEngineDescriptors();
    void unloadBitmap();

    QFileInfo fileInfo;
    QByteArray path8bit;
    int fileFormat = FIF_UNKNOWN;
    FIBITMAP* bitmap = nullptr;
    ImageDesc imageDesc = {};
    BlockDesc wholeBlock = {};
    uint32_t histogramBins[4][32] = {};
};

#endif  // ZELFIFIMG_H
