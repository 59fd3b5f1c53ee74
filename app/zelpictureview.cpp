#include "zelpictureview.h"

#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWindow>

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// ---- Pyramid ------------------------------------------------------------------------------

// One row of a halved picture: each pixel the rounded mean of a 2 x 2 block of the rows
// above, channel by channel. A missing last column or row repeats the one before it.
void reduceRowHalf(const uchar* row0, const uchar* row1, int width, uchar* out) {
    const int halfWidth = (width + 1) / 2;
    int x = 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i two = _mm_set1_epi16(2);
    // Four source pixels of both rows give two pixels.
    for (; 2 * x + 4 <= width; x += 2) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 8 * x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 8 * x));
        const __m128i left = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
        const __m128i right = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
        const __m128i sums = _mm_unpacklo_epi64(_mm_add_epi16(left, _mm_srli_si128(left, 8)),
                                                _mm_add_epi16(right, _mm_srli_si128(right, 8)));
        const __m128i means = _mm_srli_epi16(_mm_add_epi16(sums, two), 2);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * x), _mm_packus_epi16(means, means));
    }
    for (; x < halfWidth; ++x) {
        const int x0 = 2 * x;
        const int x1 = std::min(x0 + 1, width - 1);
        for (int c = 0; c < 4; ++c)
            out[4 * x + c] =
                uchar((row0[4 * x0 + c] + row0[4 * x1 + c] + row1[4 * x0 + c] + row1[4 * x1 + c] + 2) >> 2);
    }
}

void reducePictureHalf(const QImage& source, QImage& half) {
    const QSize size((source.width() + 1) / 2, (source.height() + 1) / 2);
    if (half.size() != size) half = QImage(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        const uchar* row0 = source.constScanLine(2 * y);
        const uchar* row1 = source.constScanLine(std::min(2 * y + 1, source.height() - 1));
        reduceRowHalf(row0, row1, source.width(), half.scanLine(y));
    }
}

// ---- Sampling along one axis ------------------------------------------------------------

// For each target pixel of a range, the first source pixel it reads and the weights of
// that pixel and the following ones (zero-padded to the same count for all).
struct AxisTaps {
    std::vector<int> first;
    std::vector<float> weights;
    int count = 1;
};

// Target pixel i of targetSize shows pixels [i * step, (i + 1) * step) of the whole
// picture, step = pictureSize / targetSize; the source read here is that picture reduced
// by `reduction` (a power of two) to sourceSize.
// Enlarging: bilinear at the target pixel's centre, the edge pixels held. The centres
// are stepped in 16.16 fixed point as QImage's smooth scaling steps them, so that the
// view and a picture scaled whole agree across thousands of pixels.
// Shrinking: the mean over the covered interval, each source pixel by its overlap.
AxisTaps axisTaps(int targetFirst, int targetCount, int targetSize, int pictureSize, int reduction,
                  int sourceSize) {
    AxisTaps taps;
    taps.first.resize(size_t(targetCount));
    if (targetSize >= pictureSize) {
        taps.count = 2;
        taps.weights.assign(size_t(2 * targetCount), 0.0f);
        const qint64 inc = (qint64(pictureSize) << 16) / targetSize;
        const qint64 start = 0x8000 * qint64(pictureSize) / targetSize - 0x8000;
        for (int i = 0; i < targetCount; ++i) {
            const qint64 centre = start + (targetFirst + i) * inc;
            const int left = int(centre >> 16);
            float* w = &taps.weights[size_t(2 * i)];
            if (left < 0 || left >= sourceSize - 1) {
                taps.first[size_t(i)] = std::clamp(left, 0, sourceSize - 1);
                w[0] = 1.0f;
            } else {
                taps.first[size_t(i)] = left;
                w[1] = float(centre & 0xFFFF) / 65536.0f;
                w[0] = 1.0f - w[1];
            }
        }
        return taps;
    }
    const double step = double(pictureSize) / targetSize;
    const double width = step / reduction;
    taps.count = int(std::ceil(width)) + 1;
    taps.weights.assign(size_t(taps.count * targetCount), 0.0f);
    for (int i = 0; i < targetCount; ++i) {
        const double low = (targetFirst + i) * width;
        const double high = std::min(low + width, double(sourceSize));
        const int first = std::min(int(low), sourceSize - 1);
        taps.first[size_t(i)] = first;
        float* w = &taps.weights[size_t(taps.count * i)];
        for (int k = 0; k < taps.count && first + k < sourceSize; ++k) {
            const double overlap = std::min(high, first + k + 1.0) - std::max(low, double(first + k));
            if (overlap > 0) w[k] = float(overlap / width);
        }
    }
    return taps;
}

// ---- Row kernels ----------------------------------------------------------------------------

inline __m128 pixelChannels(const uchar* pixel) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bytes = _mm_cvtsi32_si128(*reinterpret_cast<const int*>(pixel));
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
}

// One source row filtered across: four float channels per target pixel.
void filterRowAcross(const uchar* row, const AxisTaps& taps, float* out) {
    const size_t count = taps.first.size();
    for (size_t i = 0; i < count; ++i) {
        const uchar* pixel = row + 4 * taps.first[i];
        const float* w = &taps.weights[i * size_t(taps.count)];
        __m128 sum = _mm_setzero_ps();
        for (int k = 0; k < taps.count; ++k)
            if (w[k] != 0.0f) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(w[k]), pixelChannels(pixel + 4 * k)));
        _mm_storeu_ps(out + 4 * i, sum);
    }
}

// Filtered rows weighted down into one row of opaque 32-bit pixels.
void blendRowsDown(const float* const* rows, const float* weights, int rowCount, int width, uchar* out) {
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
    for (int i = 0; i < width; ++i) {
        __m128 sum = half;
        for (int k = 0; k < rowCount; ++k)
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(weights[k]), _mm_loadu_ps(rows[k] + 4 * i)));
        // Truncation after adding a half rounds; the weights sum to one, so no channel
        // leaves 0..255 by more than rounding, which the saturating packs absorb.
        const __m128i words = _mm_packs_epi32(_mm_cvttps_epi32(sum), _mm_setzero_si128());
        const __m128i pixel = _mm_or_si128(_mm_packus_epi16(words, words), opaque);
        *reinterpret_cast<int*>(out + 4 * i) = _mm_cvtsi128_si32(pixel);
    }
}

}  // namespace

// ---- Canvas ------------------------------------------------------------------------------------

// The scroll area's widget: sized picture x zoom by the main window, painted by the view.
class PictureCanvas : public QWidget {
public:
    explicit PictureCanvas(ZELPictureView* owner) : view(owner) {
        setBackgroundRole(QPalette::Base);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        setCursor(Qt::OpenHandCursor);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        view->paintExposed(painter, event->rect());
    }

private:
    ZELPictureView* view;
};

// ---- View ------------------------------------------------------------------------------------------

ZELPictureView::ZELPictureView(QWidget* parent) : QScrollArea(parent) {
    setBackgroundRole(QPalette::Dark);
    auto* canvas = new PictureCanvas(this);
    setWidget(canvas);
    // Every paint covers its whole exposed part, so the fill set by setWidget is skipped.
    canvas->setAttribute(Qt::WA_OpaquePaintEvent);
    setAlignment(Qt::AlignCenter);
}

void ZELPictureView::setPicture(const QImage& picture) {
    const bool direct = picture.format() == QImage::Format_RGB32;
    // The pyramid's memory serves the next output of the same size; another size
    // (the background after a large picture) lets it go.
    if (picture.size() != shown.size()) pyramid.clear();
    shown = picture.isNull() || direct ? picture : picture.convertToFormat(QImage::Format_RGB32);
    builtLevels = 0;
    widget()->update();
}

qsizetype ZELPictureView::heldBytes() const {
    qsizetype bytes = tileBuffer.sizeInBytes() + qsizetype(filteredRows.capacity() * sizeof(float));
    for (const QImage& level : pyramid) bytes += level.sizeInBytes();
    return bytes;
}

void ZELPictureView::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    if (!painted) emit sigResizedBeforeShown();
}

// The level of the pyramid to sample from: the smallest one still at least as large as
// the target, built on first use after a picture change.
const QImage& ZELPictureView::levelFor(QSizeF sourcePerTarget, int& level) {
    level = 0;
    const double step = std::min(sourcePerTarget.width(), sourcePerTarget.height());
    auto levelImage = [this](int k) -> const QImage& { return k == 0 ? shown : pyramid[size_t(k - 1)]; };
    while (step >= double(2 << level) && levelImage(level).width() > 1 && levelImage(level).height() > 1) {
        if (size_t(level) >= pyramid.size()) pyramid.emplace_back();
        if (level >= builtLevels) {
            reducePictureHalf(levelImage(level), pyramid[size_t(level)]);
            builtLevels = level + 1;
        }
        ++level;
    }
    return levelImage(level);
}

void ZELPictureView::paintExposed(QPainter& painter, const QRect& exposed) {
    const QWindow* window = widget()->window()->windowHandle();
    if (window && window->isExposed()) painted = true;
    const QRect area = exposed & widget()->rect();
    if (area.isEmpty()) return;
    if (shown.isNull()) {
        painter.fillRect(area, widget()->palette().base());
        return;
    }
    if (widget()->size() == shown.size()) {
        painter.drawImage(area.topLeft(), shown, area);
        return;
    }
    // One viewport at a time, whatever the size of the exposed part.
    const QSize tileSize = viewport()->size().expandedTo(QSize(64, 64));
    if (tileBuffer.size() != tileSize) tileBuffer = QImage(tileSize, QImage::Format_RGB32);
    for (int y = area.top(); y <= area.bottom(); y += tileSize.height())
        for (int x = area.left(); x <= area.right(); x += tileSize.width()) {
            const QRect tile = QRect(QPoint(x, y), tileSize) & area;
            drawTile(tile);
            painter.drawImage(tile.topLeft(), tileBuffer, QRect(QPoint(0, 0), tile.size()));
        }
}

void ZELPictureView::drawTile(const QRect& tile) {
    const QSize target = widget()->size();
    int level = 0;
    const QImage& source = levelFor(
        QSizeF(double(shown.width()) / target.width(), double(shown.height()) / target.height()), level);
    const AxisTaps across =
        axisTaps(tile.left(), tile.width(), target.width(), shown.width(), 1 << level, source.width());
    const AxisTaps down =
        axisTaps(tile.top(), tile.height(), target.height(), shown.height(), 1 << level, source.height());

    // Source rows filtered across, kept in a ring: target rows read rows in rising order,
    // never more than down.count at once.
    const int ringSize = down.count + 1;
    const size_t rowFloats = size_t(4 * tile.width());
    const size_t ringFloats = size_t(ringSize) * size_t(4 * tileBuffer.width());
    if (filteredRows.size() < ringFloats) filteredRows.resize(ringFloats);
    std::vector<int> ringRow(size_t(ringSize), -1);
    auto filtered = [&](int sourceRow) {
        const size_t slot = size_t(sourceRow % ringSize);
        float* row = filteredRows.data() + slot * rowFloats;
        if (ringRow[slot] != sourceRow) {
            filterRowAcross(source.constScanLine(sourceRow), across, row);
            ringRow[slot] = sourceRow;
        }
        return static_cast<const float*>(row);
    };

    std::vector<const float*> rows(size_t(down.count));
    for (int y = 0; y < tile.height(); ++y) {
        const int first = down.first[size_t(y)];
        const float* weights = &down.weights[size_t(y * down.count)];
        int used = 0;
        while (used < down.count && first + used < source.height() && weights[used] != 0.0f) {
            rows[used] = filtered(first + used);
            ++used;
        }
        blendRowsDown(rows.data(), weights, used, tile.width(), tileBuffer.scanLine(y));
    }
}
