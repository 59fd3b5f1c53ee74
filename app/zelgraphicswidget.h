#ifndef ZELGRAPHICSWIDGET_H
#define ZELGRAPHICSWIDGET_H

#include <QSize>
#include <QWidget>

class QGraphicsLineItem;
class QGraphicsScene;
class QGraphicsView;

// Base of the plots: a fixed-size view of a scene of sceneWidth x sceneHeight
// units plus margins, with the y axis pointing up.
class ZELGraphicsWidget : public QWidget {
    Q_OBJECT

public:
    ZELGraphicsWidget(QWidget* parent, int sceneWidth, int sceneHeight, int marginX, int marginY,
                      QSize size);

    void drawGrid();

    QGraphicsScene* graphicsScene() const { return scene; }
    QGraphicsView* graphicsView() const { return view; }

public slots:
    // Runs once per batch of scene changes, when control is back in the event loop.
    virtual void onSceneChange();

protected:
    QGraphicsScene* scene = nullptr;
    int sceneWidth = 0;
    int sceneHeight = 0;
    QGraphicsLineItem* verticalLines[5] = {};
    QGraphicsLineItem* horizontalLines[5] = {};
    int marginX = 0;
    int marginY = 0;
    QGraphicsView* view = nullptr;
};

#endif  // ZELGRAPHICSWIDGET_H
