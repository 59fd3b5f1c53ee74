/*
 * Keeps a 256-entry tone table in [0, 1] and shows it in a graphics scene as a path with eleven
 * square control points, two of them hidden. The table is filled in one of two ways.
 * computeFromParameters builds it from gamma, brightness, contrast and the clip levels, then
 * places the nine visible points on it. Dragging a visible point makes onSceneChange fit a natural
 * cubic spline through all eleven points and refill the table from it. Both ways redraw the curve
 * and emit sigToneCurveChanged, and the clip levels are kept as the x positions of the two hidden
 * points.
 */
#include "tonecurvewidget.h"

#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QPainterPath>

#include <cmath>
#include <vector>

namespace {
constexpr int PlotSize = 256;
constexpr int PlotMargin = 6;
const QSize WidgetSize(200, 150);
constexpr int FirstPoint = 0;                                   // invisible: black clip, spline end
constexpr int LastPoint = ToneCurveWidget::PointCount - 1;      // invisible: white clip, spline end
// Scales a table value in [0, 1] to a scene coordinate in [0, 255].
constexpr float MaxLevel = 255.0f;

// The power of two floats in double precision, rounded to float.
float powRounded(float x, float y) {
    return float(std::pow(double(x), double(y)));
}

float clampUnit(float v) {
    // A NaN is neither below 0 nor above 1, so it passes through unchanged.
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}
}  // namespace

// Solves the tridiagonal system for c by forward elimination (l, mu, z) and back substitution,
// with c[0] and c[n] held at zero for the natural ends; x must strictly increase, since each h[i]
// is a divisor.
void naturalCubicSpline(int n, const float* x, const float* a, float* b, float* c, float* d) {
    std::vector<float> h(n), alpha(n), l(n + 1), mu(n + 1), z(n + 1);
    for (int i = 0; i < n; ++i) h[i] = x[i + 1] - x[i];
    // This is 3 (a[i+1] - a[i]) / h[i] - 3 (a[i] - a[i-1]) / h[i-1] over one common denominator,
    // because x[i+1] - x[i-1] is h[i-1] + h[i].
    for (int i = 1; i < n; ++i)
        alpha[i] = 3.0f * (a[i + 1] * h[i - 1] - a[i] * (x[i + 1] - x[i - 1]) + a[i - 1] * h[i]) / (h[i - 1] * h[i]);
    l[0] = 1.0f;
    mu[0] = 0.0f;
    z[0] = 0.0f;
    for (int i = 1; i < n; ++i) {
        l[i] = 2.0f * (x[i + 1] - x[i - 1]) - h[i - 1] * mu[i - 1];
        mu[i] = h[i] / l[i];
        z[i] = (alpha[i] - h[i - 1] * z[i - 1]) / l[i];
    }
    l[n] = 1.0f;
    z[n] = 0.0f;
    c[n] = 0.0f;
    const float third = 1.0f / 3.0f;
    for (int j = n - 1; j >= 0; --j) {
        c[j] = z[j] - mu[j] * c[j + 1];
        b[j] = (a[j + 1] - a[j]) / h[j] - h[j] * (c[j + 1] + 2.0f * c[j]) * third;
        d[j] = (c[j + 1] - c[j]) / (3.0f * h[j]);
    }
}

ToneCurveWidget::ToneCurveWidget(QWidget* parent)
    : ZELGraphicsWidget(parent, PlotSize, PlotSize, PlotMargin, PlotMargin, WidgetSize) {
    for (int i = 0; i < PointCount; ++i) {
        auto* point = new QGraphicsRectItem(-5, -5, 10, 10);
        point->setFlag(QGraphicsItem::ItemIsMovable);
        if (i <= 8) point->setToolTip(QString::number(i));
        scene->addItem(point);
        controlPoints[i] = point;
        // The column is floor((i - 1) * 255 / 8), so visible points 1 to 9 sit at 0, 31, 63, 95,
        // 127, 159, 191, 223 and 255, and the hidden ends sit at -32 and 286.
        controlX[i] = std::floor(float((i - 1) * 255) * 0.125f);
    }
    for (int i : {FirstPoint, LastPoint}) {
        controlPoints[i]->setFlag(QGraphicsItem::ItemIsMovable, false);
        controlPoints[i]->setVisible(false);
    }
    drawGrid();
    reset();
    placeControlPoints();
    drawCurve();
    scene->addItem(&curveItem);
}

ToneCurveWidget::~ToneCurveWidget() {
    // The curve lives in this object; the scene must not delete it later.
    scene->removeItem(&curveItem);
}

// The mask keeps the level in 0 to 255: 256 becomes 0 and -1 becomes 255.
void ToneCurveWidget::setBlackClip(int level) { controlPoints[FirstPoint]->setPos(level & 0xFF, 0); }
void ToneCurveWidget::setWhiteClip(int level) { controlPoints[LastPoint]->setPos(level & 0xFF, 0); }
int ToneCurveWidget::blackClip() const { return int(controlPoints[FirstPoint]->x()); }
int ToneCurveWidget::whiteClip() const { return int(controlPoints[LastPoint]->x()); }

void ToneCurveWidget::setClipPoints(QPointF bwf) {
    setBlackClip(int(bwf.x()));
    setWhiteClip(int(bwf.y()));
    computeFromParameters();
}

void ToneCurveWidget::computeFromParameters() {
    const int black = blackClip() & 0xFF;
    const int white = whiteClip() & 0xFF;
    for (int i = 0; i < black; ++i) toneTable[i] = 0.0f;
    // Equal levels also take the threshold branch.
    if (black < white) {
        const int n = white - black;
        float v = 0.0f;
        for (int k = 0; k < n; ++k) {
            const float t = float(k) / float(n);
            const float p = powRounded(t, gamma);
            // With all three sliders at 1, black at 0 and white at 255, k = 128 gives t = p =
            // 0.50196 and q = 0.7947, and q cubed is 0.50196 again, so the ramp is the identity;
            // contrast scales the cube root about 0.5 before it is cubed.
            const float q = powRounded(brightness * p, 0.33333f);
            v = clampUnit(powRounded(float((double(q) - 0.5) * double(contrast) + 0.5), 3.0f));
            toneTable[black + k] = v;
        }
        // The ramp ends at (n - 1) / n, and every entry from white up repeats that last value.
        for (int i = white; i < TableSize; ++i) toneTable[i] = v;
    } else {
        // Crossed clip levels: a hard threshold at the black level.
        for (int i = black; i < TableSize; ++i) toneTable[i] = 1.0f;
    }
    // Placing the points records them as placed, so the scene changes these moves cause are not
    // taken as edits.
    placeControlPoints();
    drawCurve();
    emit sigToneCurveChanged();
}

void ToneCurveWidget::reset() {
    gamma = brightness = contrast = 1.0f;
    setBlackClip(0);
    setWhiteClip(255);
    computeFromParameters();
}

void ToneCurveWidget::placeControlPoints() {
    for (int i = FirstPoint + 1; i < LastPoint; ++i) {
        const int k = int(controlX[i]);
        controlPoints[i]->setPos(k, MaxLevel * toneTable[k]);
    }
    rememberPlacedPoints();
}

void ToneCurveWidget::rememberPlacedPoints() {
    for (int i = FirstPoint + 1; i < LastPoint; ++i) placedPoints[i] = controlPoints[i]->pos();
}

bool ToneCurveWidget::pointsMovedSincePlaced() const {
    for (int i = FirstPoint + 1; i < LastPoint; ++i)
        if (controlPoints[i]->pos() != placedPoints[i]) return true;
    return false;
}

void ToneCurveWidget::drawCurve() {
    QPainterPath path;
    path.moveTo(0, MaxLevel * toneTable[0]);
    for (int i = 1; i < TableSize; ++i) path.lineTo(i, MaxLevel * toneTable[i]);
    curveItem.setPath(path);
}

void ToneCurveWidget::clampControlPoint(int index) {
    QGraphicsRectItem* point = controlPoints[index];
    const qreal y = point->y() < 0 ? 0 : (point->y() > MaxLevel ? MaxLevel : point->y());
    point->setPos(controlX[index], y);
}

void ToneCurveWidget::onSceneChange() {
    // The changes a rebuild causes are its own, and Qt may report one change
    // more than once, or after a rebuild that changed nothing: only a point
    // moved away from where the program put it is an edit.
    if (!pointsMovedSincePlaced())
        return;
    // Clamping snaps each point back to its column and into [0, 255], so a drag only changes
    // height; recording the positions afterwards makes the changes this handler causes fail the
    // check above.
    for (int i = FirstPoint + 1; i < LastPoint; ++i) clampControlPoint(i);
    rememberPlacedPoints();
    // The invisible end points continue the first and last segment straight on.
    const qreal y1 = controlPoints[1]->y(), y2 = controlPoints[2]->y();
    const qreal y8 = controlPoints[8]->y(), y9 = controlPoints[9]->y();
    controlPoints[FirstPoint]->setPos(controlX[FirstPoint], 2 * y1 - y2);
    controlPoints[LastPoint]->setPos(controlX[LastPoint], 2 * y9 - y8);

    float Y[PointCount];
    for (int i = 0; i < PointCount; ++i) Y[i] = float(controlPoints[i]->y()) / MaxLevel;
    float b[PointCount - 1], c[PointCount], d[PointCount - 1];
    // The eleven points make ten intervals, so b and d get ten values and c gets eleven.
    naturalCubicSpline(PointCount - 1, controlX, Y, b, c, d);

    // Segments 1 to 8 cover columns 0 to 255. Each knot column is written twice, and both writes
    // give the same value there. For example, segment 1 fills x = 0 to 31 with t = x.
    for (int j = FirstPoint + 1; j < LastPoint - 1; ++j) {
        for (int x = int(controlX[j]); x <= int(controlX[j + 1]); ++x) {
            const float t = float(x) - controlX[j];
            toneTable[x] = clampUnit(Y[j] + b[j] * t + c[j] * t * t + d[j] * t * t * t);
        }
    }
    drawCurve();
    emit sigToneCurveChanged();
}
