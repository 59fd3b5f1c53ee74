/*
 * Sets up a fixed-size widget whose view shows a scene of sceneWidth x sceneHeight units plus
 * margins, scaled to fill the widget exactly, with the y axis pointing up. Subclasses draw into
 * the protected scene; drawGrid adds dotted quarter lines, and onSceneChange is a slot that
 * subclasses may override.
 */
#include "zelgraphicswidget.h"

#include <QGraphicsLineItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPen>

ZELGraphicsWidget::ZELGraphicsWidget(QWidget* parent, int sceneWidth_, int sceneHeight_, int marginX_,
                                     int marginY_, QSize size)
    : QWidget(parent), sceneWidth(sceneWidth_), sceneHeight(sceneHeight_), marginX(marginX_), marginY(marginY_) {
    scene = new QGraphicsScene(this);
    scene->setItemIndexMethod(QGraphicsScene::NoIndex);
    // The scene rect starts at minus the margins, so scene point (0, 0) is the plot's corner and
    // the margins lie on every side of it.
    const int fullWidth = sceneWidth + 2 * marginX;
    const int fullHeight = sceneHeight + 2 * marginY;
    scene->setSceneRect(-marginX, -marginY, fullWidth, fullHeight);

    view = new QGraphicsView(scene, this);
    view->setRenderHint(QPainter::Antialiasing);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The view covers the whole widget, so the scaled scene fits it exactly.
    view->setFrameShape(QFrame::NoFrame);
    view->setGeometry(0, 0, size.width(), size.height());

    setFixedSize(size);
    connect(scene, &QGraphicsScene::changed, this, &ZELGraphicsWidget::onSceneChange);

    // A negative vertical scale turns the y axis upward.
    view->setTransform(QTransform(double(size.width()) / fullWidth, 0, 0, -double(size.height()) / fullHeight, 0, 0));
    view->show();
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ZELGraphicsWidget::drawGrid() {
    // A zero pen width draws cosmetic lines, one device pixel wide whatever the scale.
    const QPen pen(Qt::gray, 0, Qt::DotLine);
    // Five lines per axis mark 0, 1/4, 1/2, 3/4 and the whole of the scene; the pointers are kept
    // so subclasses can reach them.
    for (int i = 0; i < 5; ++i) {
        verticalLines[i] = scene->addLine(0, 0, 0, sceneHeight, pen);
        verticalLines[i]->setPos(i * (sceneWidth / 4), 0);
        horizontalLines[i] = scene->addLine(0, 0, sceneWidth, 0, pen);
        horizontalLines[i]->setPos(0, i * (sceneHeight * 0.25));
    }
}

void ZELGraphicsWidget::onSceneChange() {}
