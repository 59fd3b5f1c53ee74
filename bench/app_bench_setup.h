// What a benchmark of the application sets up before its window: the program's memory
// policy where it measures the program as it runs, an offscreen platform unless one is
// named, a settings store of the run's own, the build tree's decoder and no diagnostics
// on the output.
#ifndef APP_BENCH_SETUP_H
#define APP_BENCH_SETUP_H

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

#include "decoderprocess.h"
#include "memorypolicy.h"

class AppBenchSetup {
public:
    enum Memory { AsTheProgram, Fresh };

    AppBenchSetup(int& argc, char** argv, Memory memory = AsTheProgram)
        : prelude(memory), app(argc, argv) {
        QStandardPaths::setTestModeEnabled(true);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.filePath("store"));
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        DecoderProcess::setProgram(QStringLiteral(VELARIN_DECODER));
        // As the program: without them the window may wait for ever, and the
        // pool's pieces that never ran would hold up an ordinary exit.
        if (memory == AsTheProgram && !startWindowThreads()) {
            std::fputs("The benchmark cannot start: the system refused the threads that draw the window.\n", stderr);
            std::_Exit(1);
        }
    }

private:
    // Runs before the application object exists.
    struct Prelude {
        explicit Prelude(Memory memory) {
            if (memory == AsTheProgram) takeMemoryAsTheProgramDoes();
            if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        }
    } prelude;

public:
    QApplication app;
    // Files the benchmark writes, and the settings store.
    QTemporaryDir folder;
};

#endif  // APP_BENCH_SETUP_H
