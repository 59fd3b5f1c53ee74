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
#include <memory>

#include "histogramwidget.h"
#include "picturefiles.h"
#include "scenedrag.h"
#include "zelfifimg.h"

namespace {
QList<QGraphicsLineItem*> gridLines(QGraphicsScene* scene) {
    QList<QGraphicsLineItem*> lines;
    for (QGraphicsItem* item : scene->items())
        if (auto* line = qgraphicsitem_cast<QGraphicsLineItem*>(item)) lines << line;
    return lines;
}

}  // namespace

class TestPlots : public QObject {
    Q_OBJECT

private slots:
    void viewTurnsTheYAxisUp() {
        HistogramWidget plot(nullptr, false);
        QCOMPARE(plot.size(), QSize(200, 150));
        QCOMPARE(plot.minimumSize(), QSize(200, 150));
        QCOMPARE(plot.maximumSize(), QSize(200, 150));
        QCOMPARE(plot.graphicsScene()->sceneRect(), QRectF(-6, -6, 268, 268));
        QCOMPARE(plot.graphicsScene()->itemIndexMethod(), QGraphicsScene::NoIndex);
        const QTransform t = plot.graphicsView()->transform();
        QCOMPARE(t.m11(), 200.0 / 268.0);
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

    void dottedGridEvery64() {
        HistogramWidget plot(nullptr, false);
        QList<qreal> xs, ys;
        for (QGraphicsLineItem* line : gridLines(plot.graphicsScene())) {
            QCOMPARE(line->pen().style(), Qt::DotLine);
            QCOMPARE(line->pen().color(), QColor(Qt::gray));
            if (line->line() == QLineF(0, 0, 0, 256))
                xs << line->pos().x();
            else if (line->line() == QLineF(0, 0, 256, 0))
                ys << line->pos().y();
        }
        std::sort(xs.begin(), xs.end());
        std::sort(ys.begin(), ys.end());
        const QList<qreal> expected = {0, 64, 128, 192, 256};
        QCOMPARE(xs, expected);
        QCOMPARE(ys, expected);
    }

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
            QCOMPARE(curve.path().elementCount(), 32);
            QCOMPARE(curve.path().boundingRect().right(), 248.0);
            QVERIFY(std::fabs(curve.path().boundingRect().bottom() - 256.0) < 1e-3);
        }
        // Red: 23 pixels in bin 8 reach the top, the one pure red pixel 256 / 23.
        QVERIFY(std::fabs(plot.curve(0).path().elementAt(8).y - 256.0) < 1e-3);
        QCOMPARE(plot.curve(0).path().elementAt(31).y, double(256.0f / 23.0f));
    }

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
        plot.clipHandle(0)->setPos(black);
        plot.clipHandle(1)->setPos(white);
        settle();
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
        dragInView(plot.graphicsView(), QPointF(0, 128), QPointF(100, 200));
        QGraphicsRectItem* black = plot.clipHandle(0);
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
        QCOMPARE(moved.size(), 1);
        QCOMPARE(moved.last().at(0).toPointF(), QPointF(0, 254));
    }

    void outputHistogramHasNoHandles() {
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
