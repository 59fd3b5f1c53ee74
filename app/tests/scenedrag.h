// Helpers for driving the plot widgets' scenes as a user does.
#pragma once

#include <QApplication>
#include <QGraphicsView>
#include <QMouseEvent>
#include <QtTest>

// Lets the scene report its changes, as the event loop does between user actions.
inline void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// A mouse drag with the left button across the view, as the user makes it.
inline void dragInView(QGraphicsView* view, QPointF fromScene, QPointF toScene) {
    QWidget* viewport = view->viewport();
    const QPoint from = view->mapFromScene(fromScene);
    const QPoint to = view->mapFromScene(toScene);
    QTest::mousePress(viewport, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 8; ++step) {
        const QPointF at = from + (to - from) * (step / 8.0);
        QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton,
                         Qt::LeftButton, {});
        QApplication::sendEvent(viewport, &move);
        settle();
    }
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, to);
    settle();
}
