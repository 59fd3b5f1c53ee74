#ifndef TONECURVEWIDGET_H
#define TONECURVEWIDGET_H

#include <QGraphicsPathItem>
#include <QPointF>

#include "zelgraphicswidget.h"

class QGraphicsRectItem;

// Fits the natural cubic spline through the n + 1 points (x[i], a[i]) with
// increasing x: piece j is a[j] + b[j] t + c[j] t^2 + d[j] t^3 for t = x - x[j].
// b and d take n values, c takes n + 1.
void naturalCubicSpline(int n, const float* x, const float* a, float* b, float* c, float* d);

// The 256-entry tone table from gamma, brightness, contrast and the clip levels,
// drawn with nine control points that reshape it by a spline when dragged.
class ToneCurveWidget : public ZELGraphicsWidget {
    Q_OBJECT

public:
    static constexpr int TableSize = 256;
    static constexpr int PointCount = 11;

    explicit ToneCurveWidget(QWidget* parent);
    ~ToneCurveWidget() override;

    void setBlackClip(int level);
    void setWhiteClip(int level);
    int blackClip() const;
    int whiteClip() const;
    void computeFromParameters();
    void reset();
    void placeControlPoints();
    void drawCurve();
    void clampControlPoint(int index);

    const float* toneTableData() const { return toneTable; }
    QGraphicsRectItem* controlPoint(int index) const { return controlPoints[index]; }
    const QGraphicsPathItem& curve() const { return curveItem; }

    // The slider values, written by the main window before a rebuild.
    float gamma = 1.0f;
    float brightness = 1.0f;
    float contrast = 1.0f;

signals:
    void sigToneCurveChanged();

public slots:
    void setClipPoints(QPointF bwf);
    void onSceneChange() override;

private:
    QGraphicsPathItem curveItem;
    float toneTable[TableSize] = {};
    float controlX[PointCount] = {};
    QGraphicsRectItem* controlPoints[PointCount] = {};
    // Where the program last put the visible points; a scene change that moved
    // none of them is no edit.
    QPointF placedPoints[PointCount];

    void rememberPlacedPoints();
    bool pointsMovedSincePlaced() const;
};

#endif  // TONECURVEWIDGET_H
