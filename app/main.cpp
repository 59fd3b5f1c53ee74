#include <QApplication>
#include <QDebug>

#include "imageviewer.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    qDebug() << "velarin version 1.10.";
    QApplication::setOrganizationName(QStringLiteral("TARNWICK"));
    QApplication::setApplicationName(QStringLiteral("velarin"));
    ImageViewer viewer;
    viewer.show();
    if (argc > 1) viewer.loadFile(argv[1]);
    return app.exec();
}
