#ifndef HISTOGRAMWIDGET_H
#define HISTOGRAMWIDGET_H

#include <QGraphicsPathItem>
#include <QGraphicsRectItem>
#include <QPointF>

#include "zelgraphicswidget.h"

class ZELFIFIMG;

// Red, green, blue and luma histograms of a document; the input histogram also
// has the black and white clip handles.
class HistogramWidget : public ZELGraphicsWidget {
    Q_OBJECT

public:
    HistogramWidget(QWidget* parent, bool withClip);
    ~HistogramWidget() override;

    float blackPoint() const;
    float whitePoint() const;
    void setBlackPoint(float x);
    void setWhitePoint(float x);
    void clear();

    bool hasClipHandles() const { return withClip; }
    QGraphicsRectItem* clipHandle(int index) { return &clipHandles[index]; }
    const QGraphicsPathItem& curve(int index) const { return pathItems[index]; }

signals:
    void sigClipPointsMoved(QPointF bwp);

public slots:
    void CalcHistogram(ZELFIFIMG* img);
    void onSceneChange() override;

private:
    QGraphicsPathItem pathItems[4];
    QGraphicsRectItem clipHandles[2];
    bool withClip = false;
};

#endif  // HISTOGRAMWIDGET_H
