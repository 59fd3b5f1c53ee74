#include "zelpictureview.h"

#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWindow>

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "picturememory.h"

namespace {

// ---- Pyramid ------------------------------------------------------------------------------

// The rounded mean of a block of rowCount rows and columnCount pixels from x0, channel by
// channel: the blocks at the right and bottom edges, which the picture may cut short.
void blockMean(const uchar* const* rows, int rowCount, int x0, int columnCount, uchar* out) {
    const int count = rowCount * columnCount;
    for (int c = 0; c < 4; ++c) {
        int sum = count / 2;
        for (int r = 0; r < rowCount; ++r)
            for (int x = x0; x < x0 + columnCount; ++x) sum += rows[r][4 * x + c];
        out[c] = uchar(sum / count);
    }
}

// Whole 2 x 2 blocks of two rows, two target pixels at a time; returns the pixels done.
int reduceRowHalf(const uchar* const* rows, int width, uchar* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i two = _mm_set1_epi16(2);
    int x = 0;
    for (; 2 * x + 4 <= width; x += 2) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[0] + 8 * x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[1] + 8 * x));
        const __m128i left = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
        const __m128i right = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
        const __m128i sums = _mm_unpacklo_epi64(_mm_add_epi16(left, _mm_srli_si128(left, 8)),
                                                _mm_add_epi16(right, _mm_srli_si128(right, 8)));
        const __m128i means = _mm_srli_epi16(_mm_add_epi16(sums, two), 2);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * x), _mm_packus_epi16(means, means));
    }
    return x;
}

// Whole 4 x 4 blocks of four rows, one target pixel at a time; returns the pixels done.
// One pass instead of two halvings: the fitted view of a large picture reads this level.
int reduceRowQuarter(const uchar* const* rows, int width, uchar* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i eight = _mm_set1_epi16(8);
    int x = 0;
    for (; 4 * x + 4 <= width; ++x) {
        __m128i left = zero, right = zero;
        for (int r = 0; r < 4; ++r) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + 16 * x));
            left = _mm_add_epi16(left, _mm_unpacklo_epi8(v, zero));
            right = _mm_add_epi16(right, _mm_unpackhi_epi8(v, zero));
        }
        __m128i sums = _mm_add_epi16(left, right);
        sums = _mm_add_epi16(sums, _mm_srli_si128(sums, 8));
        const __m128i means = _mm_srli_epi16(_mm_add_epi16(sums, eight), 4);
        *reinterpret_cast<int*>(out + 4 * x) = _mm_cvtsi128_si32(_mm_packus_epi16(means, means));
    }
    return x;
}

// The picture reduced by 2 or 4 on both axes: each pixel the mean of its block. False
// where there is no memory for it.
bool reducePicture(const QImage& source, int factor, QImage& reduced) {
    const QSize size((source.width() + factor - 1) / factor, (source.height() + factor - 1) / factor);
    if (reduced.size() != size) reduced = newPicture(size, QImage::Format_RGB32, PictureUse::ViewLevel);
    if (reduced.isNull()) return false;
    const uchar* rows[4];
    for (int y = 0; y < size.height(); ++y) {
        const int rowCount = std::min(factor, source.height() - factor * y);
        for (int r = 0; r < rowCount; ++r) rows[r] = source.constScanLine(factor * y + r);
        uchar* out = reduced.scanLine(y);
        int x = 0;
        if (rowCount == factor)
            x = factor == 2 ? reduceRowHalf(rows, source.width(), out) : reduceRowQuarter(rows, source.width(), out);
        for (; x < size.width(); ++x)
            blockMean(rows, rowCount, factor * x, std::min(factor, source.width() - factor * x), out + 4 * x);
    }
    return true;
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

void ZELPictureView::setPicture(const QImage& picture) { showPicture(picture, false); }

void ZELPictureView::setGround(const QImage& ground) { showPicture(ground, true); }

void ZELPictureView::showPicture(const QImage& picture, bool isGround) {
    ground = isGround;
    // The pyramid's memory serves the next output of the same size; another size
    // (the background after a large picture) lets it go.
    if (picture.size() != shown.size()) pyramid.clear();
    shown = convertedPicture(picture, QImage::Format_RGB32, PictureUse::ViewPicture);
    builtLevels = 0;
    refusedLevels = 0;
    widget()->update();
}

qsizetype ZELPictureView::heldBytes() const {
    qsizetype bytes = tileBuffer.sizeInBytes() + qsizetype(filteredRows.capacity() * sizeof(float));
    for (const QImage& level : pyramid) bytes += level.sizeInBytes();
    return bytes;
}

void ZELPictureView::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // The ground once on screen keeps its zoom; a picture that follows it, even while
    // the ground is painted during its load, is still owed the fit to the real size.
    if (!painted && !(ground && groundPainted)) emit sigResizedBeforeShown();
}

// The level of the pyramid to sample from: the smallest one still at least as large as
// the target, or a larger one where there was no memory for it.
const QImage& ZELPictureView::levelFor(QSizeF sourcePerTarget, int& level) {
    const double step = std::min(sourcePerTarget.width(), sourcePerTarget.height());
    level = 0;
    auto levelSide = [](int side, int k) { return (side + (1 << k) - 1) >> k; };
    while (step >= double(2 << level) && levelSide(shown.width(), level) > 1 && levelSide(shown.height(), level) > 1)
        ++level;
    if (pyramid.size() < size_t(level)) pyramid.resize(size_t(level));
    for (; level > 0; --level)
        if (const QImage* built = pyramidLevel(level)) return *built;
    return shown;
}

// Level k halves the picture k times, built on first use after a picture change: an
// even level in one pass from two levels below, an odd one from the level below. Null
// where there was no memory for it or for a level it is built from; not tried again
// for the same picture.
const QImage* ZELPictureView::pyramidLevel(int k) {
    if (k == 0) return &shown;
    if (refusedLevels & (1u << k)) return nullptr;
    if (!(builtLevels & (1u << k))) {
        const bool quarter = k % 2 == 0;
        const QImage* from = pyramidLevel(quarter ? k - 2 : k - 1);
        if (!from || !reducePicture(*from, quarter ? 4 : 2, pyramid[size_t(k - 1)])) {
            refusedLevels |= 1u << k;
            return nullptr;
        }
        builtLevels |= 1u << k;
    }
    return &pyramid[size_t(k - 1)];
}

// The buffer the picture is drawn through: one viewport, or where there is no memory
// for that, a strip of it. False where there is none even for the strip. Tried again
// when the view changes size, not for every new output: each render would tell the
// user again.
bool ZELPictureView::tileBufferFor(QSize wanted) {
    if (wanted == tileWanted) return !tileBuffer.isNull();
    tileWanted = wanted;
    tileBuffer = QImage();
    for (const QSize size : {wanted, QSize(wanted.width(), std::min(wanted.height(), StripRows))}) {
        tileBuffer = newPicture(size, QImage::Format_RGB32, PictureUse::ViewTile);
        if (!tileBuffer.isNull()) return true;
    }
    return false;
}

void ZELPictureView::paintExposed(QPainter& painter, const QRect& exposed) {
    const QRect area = exposed & widget()->rect();
    if (area.isEmpty()) return;
    if (shown.isNull()) {
        // The empty ground a load paints while it waits shows no fit yet.
        painter.fillRect(area, widget()->palette().base());
        return;
    }
    const QWindow* window = widget()->window()->windowHandle();
    if (window && window->isExposed()) {
        if (ground)
            groundPainted = true;
        else if (!painted)
            // Counted once the event loop has run: the repaint of a load's fit comes
            // before the window system could hand over the window's real size.
            QMetaObject::invokeMethod(this, [this] { painted = true; }, Qt::QueuedConnection);
    }
    // Drawn in the screen's own pixels, as many as the widget covers there.
    const qreal ratio = widget()->devicePixelRatioF();
    const QSize target = widget()->size() * ratio;
    const QRect device = QRect(QPoint(int(std::floor(area.left() * ratio)), int(std::floor(area.top() * ratio))),
                               QPoint(int(std::ceil((area.right() + 1) * ratio)) - 1,
                                      int(std::ceil((area.bottom() + 1) * ratio)) - 1)) &
                         QRect(QPoint(0, 0), target);
    if (target == shown.size()) {
        painter.drawImage(QRectF(QPointF(device.topLeft()) / ratio, QSizeF(device.size()) / ratio), shown, device);
        return;
    }
    // One viewport at a time, whatever the size of the exposed part.
    if (!tileBufferFor((viewport()->size() * ratio).expandedTo(QSize(64, 64)))) {
        painter.fillRect(area, widget()->palette().base());
        return;
    }
    const QSize tileSize = tileBuffer.size();
    tileBuffer.setDevicePixelRatio(ratio);
    for (int y = device.top(); y <= device.bottom(); y += tileSize.height())
        for (int x = device.left(); x <= device.right(); x += tileSize.width()) {
            const QRect tile = QRect(QPoint(x, y), tileSize) & device;
            try {
                drawTile(tile, target);
            } catch (const std::bad_alloc&) {
                // The filter's rows and weights: the tile stays empty ground.
                tellMemoryShort();
                painter.fillRect(QRectF(QPointF(tile.topLeft()) / ratio, QSizeF(tile.size()) / ratio),
                                 widget()->palette().base());
                continue;
            }
            painter.drawImage(QPointF(tile.topLeft()) / ratio, tileBuffer, QRect(QPoint(0, 0), tile.size()));
        }
}

void ZELPictureView::drawTile(const QRect& tile, QSize target) {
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
