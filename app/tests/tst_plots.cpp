// The plot base and the histograms: view transform, grid, curves and the
// rules of the clip handles, driven through real scene changes.
#include <QGraphicsLineItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainterPath>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "histogramwidget.h"
#include "picturefiles.h"
#include "scenedrag.h"
#include "zelfifimg.h"

namespace {
// Collects every line item in the scene, whatever its role; the tests count on the grid being the
// only line items, five vertical and five horizontal.
QList<QGraphicsLineItem*> gridLines(QGraphicsScene* scene) {
    QList<QGraphicsLineItem*> lines;
    for (QGraphicsItem* item : scene->items())
        if (auto* line = qgraphicsitem_cast<QGraphicsLineItem*>(item)) lines << line;
    return lines;
}

// The bins as a plain loop over the pixels computes them, for comparison.
struct PlainBins {
    // Rows are red, green, blue and luma, each split into 32 bins of 8 levels, all starting at
    // zero.
    uint32_t bins[4][32] = {};
};

// Reads the bitmap pixel by pixel with no shortcuts, so its counts can be compared bin for bin
// with the document's own histogram.
PlainBins plainBins(const ZELFIFIMG& doc) {
    PlainBins result;
    FIBITMAP* bitmap = doc.getBitmap();
    const int32_t kind = doc.pixelFormatCode();
    const unsigned width = FreeImage_GetWidth(bitmap);
    const unsigned height = FreeImage_GetHeight(bitmap);
    for (unsigned y = 0; y < height; ++y) {
        const BYTE* line = FreeImage_GetScanLine(bitmap, int(y));
        for (unsigned x = 0; x < width; ++x) {
            unsigned r, g, b;
            // The 8-bit form stores bytes as blue, green, red, alpha; alpha is read by no bin.
            if (kind == PIXEL_BGRA8) {
                r = line[4 * x + 2], g = line[4 * x + 1], b = line[4 * x];
            } else {
                // The float form has three floats per pixel, and index 2 is taken as red, as in
                // the byte form.
                const float* s = reinterpret_cast<const float*>(line) + 3 * x;
                // Scales to 0..255 and truncates toward zero, so 0.999 gives 254 and 1.0 gives
                // 255; the mask keeps only the low 8 bits of the result.
                auto level = [](float v) { return unsigned(int(v * 255.0f)) & 0xFFu; };
                r = level(s[2]), g = level(s[1]), b = level(s[0]);
            }
            // The weights add to 1000 but the shift divides by 1024, so white (255, 255, 255)
            // gives 255000 >> 10 = 249, still bin 31, and black gives 0.
            const unsigned luma = (299 * r + 587 * g + 114 * b) >> 10;
            // Shifting by 3 puts 8 levels in each bin, so a red of 200 falls in bin 25.
            ++result.bins[0][r >> 3];
            ++result.bins[1][g >> 3];
            ++result.bins[2][b >> 3];
            ++result.bins[3][luma >> 3];
        }
    }
    return result;
}

// Fills every sample of the document: bytes for the 8-bit form (the fourth too), floats
// for the float form, from the sample's index.
void fillSamples(ZELFIFIMG& doc, const std::function<uint8_t(size_t)>& byte,
                 const std::function<float(size_t)>& sample) {
    // The index runs on from row to row, so each fill function sees the sample's place in reading
    // order across the whole picture.
    FIBITMAP* bitmap = doc.getBitmap();
    const unsigned width = FreeImage_GetWidth(bitmap);
    const unsigned height = FreeImage_GetHeight(bitmap);
    size_t index = 0;
    for (unsigned y = 0; y < height; ++y) {
        BYTE* line = FreeImage_GetScanLine(bitmap, int(y));
        // The 8-bit form takes 4 * width bytes per row, alpha included; the float form takes 3 *
        // width floats, so only the matching fill function is ever called.
        if (doc.pixelFormatCode() == PIXEL_BGRA8)
            for (unsigned i = 0; i < 4 * width; ++i) line[i] = byte(index++);
        else
            for (unsigned i = 0; i < 3 * width; ++i) reinterpret_cast<float*>(line)[i] = sample(index++);
    }
}

using SampleFill = std::function<float(size_t)>;
using ByteFill = std::function<uint8_t(size_t)>;

// Just below the lower edge of each bin, and the edges themselves.
float nearBinEdge(size_t i) {
    // i / 2 picks edge k from 0 to 32, at 8k / 255; odd i gives the edge itself and even i the
    // float just below it, so i = 6 and i = 7 both sit at 24 / 255. Edge 32 is 256 / 255, which
    // the min clamps to 1.0, and at k = 0 nextafter toward zero stays at 0.
    const float edge = float(8 * ((i / 2) % 33)) / 255.0f;
    return std::min(1.0f, i % 2 ? edge : std::nextafter(edge, 0.0f));
}
}  // namespace
// Registers the two function types so they can serve as QTest data columns.
Q_DECLARE_METATYPE(SampleFill)
Q_DECLARE_METATYPE(ByteFill)

class TestPlots : public QObject {
    Q_OBJECT

private slots:
    void viewTurnsTheYAxisUp() {
        HistogramWidget plot(nullptr, false);
        QCOMPARE(plot.size(), QSize(200, 150));
        QCOMPARE(plot.minimumSize(), QSize(200, 150));
        QCOMPARE(plot.maximumSize(), QSize(200, 150));
        // The scene spans -6 to 262 on both axes, the 256-unit plot with a 6-unit margin on each
        // side.
        QCOMPARE(plot.graphicsScene()->sceneRect(), QRectF(-6, -6, 268, 268));
        QCOMPARE(plot.graphicsScene()->itemIndexMethod(), QGraphicsScene::NoIndex);
        const QTransform t = plot.graphicsView()->transform();
        // The 268-unit scene is squeezed into the fixed 200 x 150 widget, so one scene unit is
        // about 0.746 pixels across.
        QCOMPARE(t.m11(), 200.0 / 268.0);
        // The negative vertical scale flips the y axis, so larger scene y is drawn higher in the
        // widget.
        QCOMPARE(t.m22(), -150.0 / 268.0);
        QCOMPARE(t.m12(), 0.0);
        QCOMPARE(t.m21(), 0.0);
        QCOMPARE(t.dx(), 0.0);
        QCOMPARE(t.dy(), 0.0);
        // A point high in the scene lands high in the widget.
        QVERIFY(plot.graphicsView()->mapFromScene(QPointF(0, 250)).y() <
                plot.graphicsView()->mapFromScene(QPointF(0, 10)).y());
        QCOMPARE(plot.graphicsView()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(plot.graphicsView()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    }

    // Each grid line is drawn from the origin and placed by its position, so vertical lines are
    // told apart by their x offset and horizontal ones by their y offset.
    void dottedGridEvery64() {
        HistogramWidget plot(nullptr, false);
        QList<qreal> xs, ys;
        for (QGraphicsLineItem* line : gridLines(plot.graphicsScene())) {
            QCOMPARE(line->pen().style(), Qt::DotLine);
            QCOMPARE(line->pen().color(), QColor(Qt::gray));
            // Lines that match neither shape are skipped and do not count toward either list.
            if (line->line() == QLineF(0, 0, 0, 256))
                xs << line->pos().x();
            else if (line->line() == QLineF(0, 0, 256, 0))
                ys << line->pos().y();
        }
        std::sort(xs.begin(), xs.end());
        std::sort(ys.begin(), ys.end());
        // 256 / 64 = 4 steps, so each axis has five lines, both edges included.
        const QList<qreal> expected = {0, 64, 128, 192, 256};
        QCOMPARE(xs, expected);
        QCOMPARE(ys, expected);
    }

    // 24 pixels: 23 at (64, 128, 200) and one pure red; 64 >> 3 puts the 23 in red bin 8 and 255
    // >> 3 puts the red one in bin 31.
    void curvesOfADocument() {
        HistogramWidget plot(nullptr, false);
        QImage picture(6, 4, QImage::Format_RGB32);
        picture.fill(QColor(64, 128, 200));
        picture.setPixelColor(0, 0, QColor(255, 0, 0));
        ZELFIFIMG doc(picture);
        plot.CalcHistogram(&doc);
        const QColor colours[4] = {Qt::red, Qt::green, Qt::blue, Qt::black};
        for (int k = 0; k < 4; ++k) {
            const QGraphicsPathItem& curve = plot.curve(k);
            QCOMPARE(curve.pen().color(), colours[k]);
            QCOMPARE(curve.pen().style(), Qt::SolidLine);
            QVERIFY(curve.pen().isCosmetic());
            // One path element for each of the 32 bins; the last sits at x 248 = 31 * 8, so an
            // element's x is its bin times 8.
            QCOMPARE(curve.path().elementCount(), 32);
            QCOMPARE(curve.path().boundingRect().right(), 248.0);
            // In every curve the tallest bin holds 23 pixels and reaches y 256.
            QVERIFY(std::fabs(curve.path().boundingRect().bottom() - 256.0) < 1e-3);
        }
        // Red: 23 pixels in bin 8 reach the top, the one pure red pixel 256 / 23.
        QVERIFY(std::fabs(plot.curve(0).path().elementAt(8).y - 256.0) < 1e-3);
        // Computed in float as the plot does, so the exact comparison holds once it is widened to
        // double.
        QCOMPARE(plot.curve(0).path().elementAt(31).y, double(256.0f / 23.0f));
    }

    // Each row gives the picture form, its size and the fill function the picture form uses; the
    // other fill is left empty.
    void binsMatchThePlainCount_data() {
        QTest::addColumn<bool>("floats");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<ByteFill>("bytes");
        QTest::addColumn<SampleFill>("samples");
        // Each sample comes from a fresh generator seeded with seed + i, so it depends only on its
        // index; the cast keeps bits 7 to 14 of the first output.
        const auto random = [](uint32_t seed) {
            return ByteFill([seed](size_t i) { return uint8_t(std::minstd_rand(uint32_t(seed + i))() >> 7); });
        };
        // Draws from 0 to 100000, then divides by 100000, so both 0.0 and 1.0 can occur.
        const auto randomUnit = [](uint32_t seed) {
            return SampleFill([seed](size_t i) {
                return float(std::minstd_rand(uint32_t(seed + i))() % 100001) / 100000.0f;
            });
        };
        // Fifteen rows, one for each width from 3 to 17, each seeded by its own width.
        for (int width = 3; width <= 17; ++width)
            QTest::addRow("random %d x 5", width) << false << width << 5 << random(width) << SampleFill();
        QTest::newRow("all black") << false << 7 << 3 << ByteFill([](size_t) { return 0; }) << SampleFill();
        QTest::newRow("all white") << false << 13 << 4 << ByteFill([](size_t) { return 255; }) << SampleFill();
        // Each pixel repeats bytes 200, 140, 80, 0, so blue 200, green 140, red 80 and alpha 0.
        QTest::newRow("one colour, large") << false << 1500 << 1401 << ByteFill([](size_t i) {
            return uint8_t(i % 4 == 3 ? 0 : 200 - 60 * (i % 4));
        }) << SampleFill();
        QTest::newRow("random, large") << false << 2053 << 2011 << random(7) << SampleFill();
        QTest::newRow("float 0") << true << 5 << 3 << ByteFill() << SampleFill([](size_t) { return 0.0f; });
        QTest::newRow("float 1") << true << 3 << 7 << ByteFill() << SampleFill([](size_t) { return 1.0f; });
        QTest::newRow("float at bin edges") << true << 11 << 9 << ByteFill() << SampleFill(nearBinEdge);
        QTest::newRow("float random") << true << 17 << 6 << ByteFill() << randomUnit(3);
        QTest::newRow("float random, large") << true << 1601 << 1403 << ByteFill() << randomUnit(5);
    }

    void binsMatchThePlainCount() {
        QFETCH(bool, floats);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(ByteFill, bytes);
        QFETCH(SampleFill, samples);
        std::unique_ptr<ZELFIFIMG> doc;
        QTemporaryDir dir;
        if (floats) {
            const QString path = dir.filePath("float.tif");
            // The x + y pixel values are overwritten later by fillSamples; the save and reload
            // only produce a document in the float form.
            QVERIFY(savePicture(makePicture(FIT_RGBF, width, height, 96,
                                            [](int x, int y, void* p) {
                                                auto* pixel = static_cast<FIRGBF*>(p);
                                                pixel->red = pixel->green = pixel->blue = float(x + y);
                                            }),
                                path, FIF_TIFF));
            doc = std::make_unique<ZELFIFIMG>(path);
            QCOMPARE(doc->pixelFormatCode(), int32_t(PIXEL_RGBF));
        } else {
            // The image starts with undefined content; fillSamples writes every byte before any
            // counting.
            doc = std::make_unique<ZELFIFIMG>(QImage(width, height, QImage::Format_RGB32));
            QCOMPARE(doc->pixelFormatCode(), int32_t(PIXEL_BGRA8));
        }
        fillSamples(*doc, bytes, samples);
        // Bins are computed only after the fill, so they count the pixels written by the fill.
        doc->computeHistogramBins();
        const PlainBins expected = plainBins(*doc);
        uint32_t total = 0;
        for (int row = 0; row < 4; ++row)
            for (int bin = 0; bin < 32; ++bin) {
                QCOMPARE(doc->histogramBin(row, bin), expected.bins[row][bin]);
                total += doc->histogramBin(row, bin);
            }
        // Every pixel lands once in each of the four rows, so a 7 x 3 picture totals 84.
        QCOMPARE(total, uint32_t(4 * width * height));
    }

    // Clearing empties the curves but leaves every item in the scene: the 10 grid lines, the
    // curves and the handles.
    void clearKeepsGridAndHandles() {
        HistogramWidget plot(nullptr, true);
        QImage picture(4, 4, QImage::Format_RGB32);
        picture.fill(Qt::white);
        ZELFIFIMG doc(picture);
        plot.CalcHistogram(&doc);
        const int items = plot.graphicsScene()->items().size();
        plot.clear();
        QCOMPARE(plot.graphicsScene()->items().size(), items);
        for (int k = 0; k < 4; ++k) QVERIFY(plot.curve(k).path().isEmpty());
        QCOMPARE(gridLines(plot.graphicsScene()).size(), 10);
        QVERIFY(plot.clipHandle(0)->scene());
    }

    // A file that cannot be read still yields 32 points per curve, all at the same height.
    void noPictureGivesFlatCurves() {
        HistogramWidget plot(nullptr, false);
        WarningRecorder warnings;
        ZELFIFIMG missing(QStringLiteral("/nonexistent/none.png"));
        plot.CalcHistogram(&missing);
        for (int k = 0; k < 4; ++k) {
            QCOMPARE(plot.curve(k).path().elementCount(), 32);
            QCOMPARE(plot.curve(k).path().boundingRect().height(), 0.0);
        }
    }

    void handlesAtConstruction() {
        HistogramWidget plot(nullptr, true);
        QSignalSpy moved(&plot, &HistogramWidget::sigClipPointsMoved);
        const char* tips[2] = {"Black Point", "White Point"};
        for (int i = 0; i < 2; ++i) {
            QGraphicsRectItem* handle = plot.clipHandle(i);
            // Each handle is a 6-unit-wide bar centred on its x position and spanning the full 256
            // height.
            QCOMPARE(handle->rect(), QRectF(-3, 0, 6, 256));
            QVERIFY(handle->flags() & QGraphicsItem::ItemIsMovable);
            QCOMPARE(handle->toolTip(), QString::fromLatin1(tips[i]));
            QCOMPARE(handle->brush().color(), QColor(Qt::gray));
            QCOMPARE(handle->pen().style(), Qt::NoPen);
        }
        QCOMPARE(plot.blackPoint(), 0.0f);
        QCOMPARE(plot.whitePoint(), 256.0f);
        // The first scene change pulls the white handle in to 254.
        settle();
        QCOMPARE(plot.whitePoint(), 254.0f);
        QVERIFY(!moved.isEmpty());
        QCOMPARE(moved.last().at(0).toPointF(), QPointF(0, 254));
    }

    // From the rows: black stays within 0 to 235, white stays at least black + 20 and at most 254,
    // and y is always reset to 0. For example, black -5 becomes 0, so white 5 rises to 20.
    void clipHandleRules_data() {
        QTest::addColumn<QPointF>("black");
        QTest::addColumn<QPointF>("white");
        QTest::addColumn<QPointF>("expected");
        QTest::newRow("black below 0") << QPointF(-10, 0) << QPointF(200, 0) << QPointF(0, 200);
        QTest::newRow("black beyond 235") << QPointF(300, 0) << QPointF(254, 0) << QPointF(235, 254);
        QTest::newRow("black at 250") << QPointF(250, 0) << QPointF(254, 0) << QPointF(235, 254);
        QTest::newRow("white too close") << QPointF(100, 0) << QPointF(110, 0) << QPointF(100, 120);
        QTest::newRow("white below black") << QPointF(200, 0) << QPointF(100, 0) << QPointF(200, 220);
        QTest::newRow("white never below 20") << QPointF(-5, 0) << QPointF(5, 0) << QPointF(0, 20);
        QTest::newRow("white at 255") << QPointF(0, 0) << QPointF(255, 0) << QPointF(0, 254);
        QTest::newRow("in range") << QPointF(30, 0) << QPointF(180, 0) << QPointF(30, 180);
        QTest::newRow("dragged vertically") << QPointF(40, 90) << QPointF(180, -30) << QPointF(40, 180);
    }
    void clipHandleRules() {
        QFETCH(QPointF, black);
        QFETCH(QPointF, white);
        QFETCH(QPointF, expected);
        HistogramWidget plot(nullptr, true);
        settle();
        QSignalSpy moved(&plot, &HistogramWidget::sigClipPointsMoved);
        // Both handles are moved before one scene change, so the rules apply to the pair together.
        plot.clipHandle(0)->setPos(black);
        plot.clipHandle(1)->setPos(white);
        settle();
        // expected holds black in x and white in y, the same layout as the reported point.
        QCOMPARE(plot.clipHandle(0)->pos(), QPointF(expected.x(), 0));
        QCOMPARE(plot.clipHandle(1)->pos(), QPointF(expected.y(), 0));
        QVERIFY(!moved.isEmpty());
        QCOMPARE(moved.last().at(0).toPointF(), expected);
    }

    // Through the view: the black handle dragged right and up lands back on y 0,
    // and the last report carries where it ended.
    void handleDraggedInTheView() {
        HistogramWidget plot(nullptr, true);
        plot.show();
        QVERIFY(QTest::qWaitForWindowExposed(&plot));
        settle();
        QSignalSpy moved(&plot, &HistogramWidget::sigClipPointsMoved);
        // Drags from scene (0, 128) to (100, 200) through mouse events on the view.
        dragInView(plot.graphicsView(), QPointF(0, 128), QPointF(100, 200));
        QGraphicsRectItem* black = plot.clipHandle(0);
        // Positions pass through whole widget pixels of about 1.34 scene units each, so the drop
        // is checked to within 3 units, not exactly.
        QVERIFY2(black->x() > 97 && black->x() < 103, qPrintable(QString::number(black->x())));
        QCOMPARE(black->y(), 0.0);
        QVERIFY(!moved.isEmpty());
        QCOMPARE(moved.last().at(0).toPointF(), QPointF(black->x(), 254));
    }

    // Every scene change of the input histogram reports the handles, a new curve too.
    void newCurveReportsTheHandles() {
        HistogramWidget plot(nullptr, true);
        settle();
        QSignalSpy moved(&plot, &HistogramWidget::sigClipPointsMoved);
        QImage picture(4, 4, QImage::Format_RGB32);
        picture.fill(Qt::darkGray);
        ZELFIFIMG doc(picture);
        plot.CalcHistogram(&doc);
        settle();
        // A single scene change after the new curve gives exactly one report.
        QCOMPARE(moved.size(), 1);
        QCOMPARE(moved.last().at(0).toPointF(), QPointF(0, 254));
    }

    void outputHistogramHasNoHandles() {
        // A plot built with false keeps its handles out of the scene and sends no reports, even
        // after a new curve.
        HistogramWidget plot(nullptr, false);
        QSignalSpy moved(&plot, &HistogramWidget::sigClipPointsMoved);
        QVERIFY(!plot.clipHandle(0)->scene());
        QVERIFY(!plot.clipHandle(1)->scene());
        QImage picture(4, 4, QImage::Format_RGB32);
        picture.fill(Qt::white);
        ZELFIFIMG doc(picture);
        plot.CalcHistogram(&doc);
        settle();
        QVERIFY(moved.isEmpty());
    }
};

VELARIN_TEST_MAIN(TestPlots)
#include "tst_plots.moc"
