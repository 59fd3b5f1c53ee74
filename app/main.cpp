#include <QApplication>
#include <QDebug>

#include <csignal>

#include "imageviewer.h"
#include "memorypolicy.h"
#include "settingscontroller.h"

int main(int argc, char** argv) {
    // A launcher that ignores SIGCHLD passes that on through exec, and an ignored
    // SIGCHLD leaves no exit status of a decoder to read.
    std::signal(SIGCHLD, SIG_DFL);
    keepPictureMemoryForReuse();
    QApplication app(argc, argv);
    qDebug() << "velarin version 1.10.";
    QApplication::setOrganizationName(QString::fromLatin1(VelarinSite::organisationName));
    QApplication::setOrganizationDomain(QString::fromLatin1(VelarinSite::organisationDomain));
    QApplication::setApplicationName(QString::fromLatin1(VelarinSite::applicationName));
    ImageViewer viewer;
    viewer.show();
    if (argc > 1) viewer.loadFile(argv[1]);
    return app.exec();
}
