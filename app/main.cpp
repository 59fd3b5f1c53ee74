#include <QApplication>
#include <QDebug>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "imageviewer.h"
#include "memorypolicy.h"
#include "messages.h"
#include "settingscontroller.h"

int main(int argc, char** argv) {
    // A launcher that ignores SIGCHLD passes that on through exec, and an ignored
    // SIGCHLD leaves no exit status of a decoder to read.
    std::signal(SIGCHLD, SIG_DFL);
    // Under a file-size limit of the user's, a write past it fails instead of
    // ending the program: the pixel store, sized for the largest picture, is a
    // file to the system, and so is a saved result.
    std::signal(SIGXFSZ, SIG_IGN);
    takeMemoryAsTheProgramDoes();
    ProgramApplication app(argc, argv);
    if (!startWindowThreads()) {
        // Not even the window's few small threads fit in what the system allows.
        std::fputs("velarin cannot start: the system refused the threads that draw its window.\n", stderr);
        std::_Exit(1);
    }
    qDebug() << "velarin version 1.10.";
    QApplication::setOrganizationName(QString::fromLatin1(VelarinSite::organisationName));
    QApplication::setOrganizationDomain(QString::fromLatin1(VelarinSite::organisationDomain));
    QApplication::setApplicationName(QString::fromLatin1(VelarinSite::applicationName));
    try {
        ImageViewer viewer;
        viewer.show();
        if (argc > 1) viewer.loadFile(argv[1]);
        return app.exec();
    } catch (const std::bad_alloc&) {
        // Only what runs outside an event comes here, the window's building and the
        // first picture's open: an event's handling that runs out is given up in
        // ProgramApplication::notify.
        try {
            showFatalMessage("There is insufficient memory on your platform");
        } catch (const std::bad_alloc&) {
        }
        std::fputs("velarin cannot start: the memory ran out while its window was built or its first picture opened.\n", stderr);
        std::_Exit(1);
    }
}
