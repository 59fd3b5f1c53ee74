/*
 * Draws red, green, blue and black histogram curves of an image into a 256-unit square scene. When
 * built with clip handles, it also draws two draggable grey bars whose x positions are the black
 * and white levels. CalcHistogram asks the image for four paths and gives each path its own pen.
 * onSceneChange, an override of the base widget, pulls the bars back into range after a drag and
 * reports both levels through sigClipPointsMoved. The destructor removes the member items from the
 * scene so the scene never deletes them.
 */
#include "histogramwidget.h"

#include <QBrush>
#include <QGraphicsScene>
#include <QPainterPath>
#include <QPen>

#include <algorithm>

#include "zelfifimg.h"

namespace {
constexpr int PlotSize = 256;
constexpr int PlotMargin = 6;
const QSize WidgetSize(200, 150);

// The clip handles keep this gap, and stay within these levels.
constexpr qreal MinClipGap = 20;
constexpr qreal MaxBlackLevel = 235;
constexpr qreal MinWhiteLevel = 20;
constexpr qreal MaxWhiteLevel = 254;
}  // namespace

HistogramWidget::HistogramWidget(QWidget* parent, bool withClip_)
    : ZELGraphicsWidget(parent, PlotSize, PlotSize, PlotMargin, PlotMargin, WidgetSize), withClip(withClip_) {
    for (QGraphicsPathItem& item : pathItems) scene->addItem(&item);
    drawGrid();
    if (!withClip) return;
    const char* tips[2] = {"Black Point", "White Point"};
    for (int i = 0; i < 2; ++i) {
        QGraphicsRectItem& handle = clipHandles[i];
        // Six units wide and centred on x = 0, so a handle's x position is its level.
        handle.setRect(-3, 0, 6, sceneHeight);
        handle.setFlag(QGraphicsItem::ItemIsMovable);
        handle.setToolTip(tr(tips[i]));
        handle.setBrush(QBrush(Qt::gray, Qt::SolidPattern));
        handle.setPen(Qt::NoPen);
        scene->addItem(&handle);
    }
    clipHandles[0].setPos(0, 0);
    clipHandles[1].setPos(PlotSize, 0);
}

HistogramWidget::~HistogramWidget() {
    // The items live in this object; the scene must not delete them later.
    for (QGraphicsPathItem& item : pathItems) scene->removeItem(&item);
    for (QGraphicsRectItem& handle : clipHandles)
        if (handle.scene()) scene->removeItem(&handle);
}

float HistogramWidget::blackPoint() const { return float(clipHandles[0].x()); }
float HistogramWidget::whitePoint() const { return float(clipHandles[1].x()); }
void HistogramWidget::setBlackPoint(float x) { clipHandles[0].setPos(x, 0); }
void HistogramWidget::setWhitePoint(float x) { clipHandles[1].setPos(x, 0); }

void HistogramWidget::clear() {
    for (QGraphicsPathItem& item : pathItems) item.setPath(QPainterPath());
}

void HistogramWidget::CalcHistogram(ZELFIFIMG* img) {
    // A null image empties all four curves and leaves the handles where they are.
    if (!img) {
        clear();
        return;
    }
    QPainterPath paths[4];
    img->histogramPaths(paths);
    QPen pen(Qt::SolidLine);
    // A cosmetic pen of width 0 draws one device pixel wide, whatever the view's scale.
    pen.setWidth(0);
    pen.setCosmetic(true);
    const Qt::GlobalColor colours[4] = {Qt::red, Qt::green, Qt::blue, Qt::black};
    for (int k = 0; k < 4; ++k) {
        pen.setColor(colours[k]);
        pathItems[k].setPath(paths[k]);
        pathItems[k].setPen(pen);
    }
}

void HistogramWidget::onSceneChange() {
    if (!withClip) return;
    qreal black = clipHandles[0].x();
    const qreal white = clipHandles[1].x();
    // The gap is kept against the black handle before it is clamped.
    const qreal wantedWhite = black + MinClipGap < white ? white : black + MinClipGap;
    black = std::min(std::max(black, qreal(0)), MaxBlackLevel);
    const qreal newWhite = std::min(std::max(wantedWhite, MinWhiteLevel), MaxWhiteLevel);
    clipHandles[0].setPos(black, 0);
    clipHandles[1].setPos(newWhite, 0);
    emit sigClipPointsMoved(QPointF(blackPoint(), whitePoint()));
}
