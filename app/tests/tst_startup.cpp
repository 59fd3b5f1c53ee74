// The real program started as a user starts it: with no argument, or with the
// image to open first and nothing else taken from the command line.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>

#include "picturefiles.h"
#include "systemlimits.h"

namespace {
// Makes the calling process, a child about to start the program, an ordinary
// user's: still uid 0 inside a user namespace of its own, without any right
// over the system's limits outside it. Only calls safe between fork and exec.
void enterUserNamespace() {
    if (unshare(CLONE_NEWUSER) != 0) return;
    const auto put = [](const char* file, const char* text, size_t length) {
        const int fd = open(file, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        if (write(fd, text, length) < 0) {
        }
        close(fd);
    };
    put("/proc/self/setgroups", "deny", 4);
    put("/proc/self/uid_map", "0 0 1", 5);
    put("/proc/self/gid_map", "0 0 1", 5);
}

// What a launcher leaves the program with: an ordinary user's rights, and one
// limit lowered as `ulimit` would.
std::function<void()> asAUserUnder(int resource, quint64 soft, quint64 hard) {
    return [resource, soft, hard] {
        enterUserNamespace();
        lowerForGood(resource, rlim_t(soft), rlim_t(hard));
    };
}

bool userNamespaceCanBeMade() {
    return inChild([] { return unshare(CLONE_NEWUSER) == 0 ? QStringLiteral("made") : QString(); }) == "made";
}
}  // namespace

class TestStartup : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    // Starts the program as a user's desktop would, with childSetup run in the
    // child before the program (what a launcher leaves behind).
    void start(QProcess& program, const QStringList& arguments, const QString& executable = VELARIN_PROGRAM,
               std::function<void()> childSetup = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::MergedChannels);
        if (childSetup) program.setChildProcessModifier(childSetup);
        program.start(executable, arguments);
    }

    // Runs the program until its output holds every wanted line, then ends it.
    QString run(const QStringList& arguments, const QStringList& wanted, const QString& executable = VELARIN_PROGRAM,
                std::function<void()> childSetup = {}) {
        return runUntil(
            arguments,
            [&wanted](const QString& output) {
                for (const QString& line : wanted)
                    if (!output.contains(line)) return false;
                return true;
            },
            executable, std::move(childSetup));
    }

    // Runs the program until its output is complete, then ends it.
    QString runUntil(const QStringList& arguments, const std::function<bool(const QString&)>& complete,
                     const QString& executable = VELARIN_PROGRAM, std::function<void()> childSetup = {}) {
        QProcess program;
        start(program, arguments, executable, std::move(childSetup));
        if (!program.waitForStarted()) return QString();
        QString output;
        QElapsedTimer clock;
        clock.start();
        while (!complete(output) && program.state() == QProcess::Running && clock.elapsed() < 60000) {
            program.waitForReadyRead(500);
            output += QString::fromLocal8Bit(program.readAll());
        }
        program.kill();
        program.waitForFinished();
        return output + QString::fromLocal8Bit(program.readAll());
    }

    // Runs a bash script under a virtual X server, as a user's session runs the
    // program, with a settings store of its own, and returns what it printed.
    QString inVirtualSession(const QString& script, const QStringList& arguments, const QString& configFolder,
                             const QList<QPair<QString, QString>>& variables = {}, int timeoutMs = 60000) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("QT_QPA_PLATFORM");
        environment.insert("XDG_CONFIG_HOME", dir.filePath(configFolder));
        for (const auto& [name, value] : variables) environment.insert(name, value);
        QString output;
        // Two sessions started at once may pick the same free display; the later one
        // finds it taken and tries again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            QProcess session;
            session.setProcessEnvironment(environment);
            session.setProcessChannelMode(QProcess::MergedChannels);
            session.start(QStandardPaths::findExecutable("xvfb-run"),
                          QStringList{"-a", "-s", "-screen 0 1280x800x24", "bash", "-c", script, "session"} +
                              arguments);
            if (!session.waitForFinished(timeoutMs)) session.kill();
            session.waitForFinished();
            output = QString::fromLocal8Bit(session.readAll());
            if (!output.contains("Xvfb failed to start")) break;
            QThread::msleep(200 + 300 * attempt);
        }
        return output;
    }

    static bool virtualSessionCanRun() {
        return !QStandardPaths::findExecutable("xvfb-run").isEmpty() &&
               !QStandardPaths::findExecutable("xdotool").isEmpty();
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    void withoutArgumentsOpensNothing() {
        const QString output = run({}, {"velarin version 1.10."});
        QVERIFY2(output.contains("velarin version 1.10."), qPrintable(output));
        QVERIFY(!output.contains("Attempting to load: "));
    }

    void firstArgumentIsOpened() {
        const QString first = dir.filePath("first.png");
        const QString second = dir.filePath("second.png");
        QVERIFY(writeFlatPicture(first, 32, 24, FIF_PNG));
        QVERIFY(writeFlatPicture(second, 32, 24, FIF_PNG));
        const QString output = run({first, second}, {"New filename: " + dir.filePath("first_vrk.jpg")});
        QVERIFY2(output.contains("Attempting to load: " + first), qPrintable(output));
        QVERIFY2(output.contains("New filename: " + dir.filePath("first_vrk.jpg")), qPrintable(output));
        QVERIFY(!output.contains(second));
        // The version line comes before anything is opened.
        QVERIFY(output.indexOf("velarin version 1.10.") < output.indexOf("Attempting to load: "));
    }

    // A launcher that ignores SIGCHLD passes that on through exec; the program
    // opens a good picture all the same.
    void opensWithSigchldIgnoredByTheLauncher() {
        const QString picture = dir.filePath("small.jpg");
        QVERIFY(writeFlatPicture(picture, 32, 24, FIF_JPEG));
        const QString loaded = "New filename: " + dir.filePath("small_vrk.jpg");
        const QString output = run({picture}, {loaded}, VELARIN_PROGRAM, [] { ::signal(SIGCHLD, SIG_IGN); });
        QVERIFY2(output.contains(loaded), qPrintable(output));
        QVERIFY(!output.contains("The decoder gave no usable reply"));
    }

    // The decoder is looked for beside the program only: a copy of the program on
    // its own, or beside a decoder without its execute bit, says once that it
    // cannot start the decoder there and why, and opens nothing.
    void copyWithoutItsDecoderOpensNothing_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("plainDecoder");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "alone" << false << "No such file or directory";
        QTest::newRow("without its execute bit") << "plain" << true << "Permission denied";
    }
    void copyWithoutItsDecoderOpensNothing() {
        QFETCH(QString, folder);
        QFETCH(bool, plainDecoder);
        QFETCH(QString, reason);
        QVERIFY(QDir(dir.path()).mkpath(folder));
        const QString copy = dir.filePath(folder + "/velarin");
        QVERIFY(QFile::copy(VELARIN_PROGRAM, copy));
        const QString decoder = dir.filePath(folder + "/velarin-decoder");
        if (plainDecoder) {
            QVERIFY(QFile::copy(VELARIN_DECODER, decoder));
            QVERIFY(QFile::setPermissions(decoder, QFile::ReadOwner | QFile::WriteOwner));
        }
        const QString picture = dir.filePath("alone.png");
        QVERIFY(writeFlatPicture(picture, 32, 24, FIF_PNG));
        const QString expected = "The decoder cannot be started: " + decoder + ": " + reason;
        const QString output = run({picture}, {expected}, copy);
        QVERIFY2(output.contains(expected), qPrintable(output));
        QCOMPARE(output.count("The decoder cannot be started"), 1);
        QVERIFY(!output.contains("New filename: "));
    }

    // Under the limits a user set, as an ordinary user without the right to
    // raise them: a small picture opens within the address space allowed, and
    // where the system refuses the pixel store (too little address space, a
    // file-size limit below its size) the program says so once and goes on.
    void opensUnderTheUsersOwnLimits_data() {
        QTest::addColumn<int>("resource");
        QTest::addColumn<quint64>("soft");
        QTest::addColumn<quint64>("hard");
        QTest::addColumn<QStringList>("outcomes");
        const QString opened = "New filename: " + dir.filePath("small_vrk.jpg");
        const QString refusal = "The system refused the pixel store: ";
        QTest::newRow("ulimit -v 1500000") << int(RLIMIT_AS) << quint64(1500000) * 1024 << quint64(1500000) * 1024
                                           << QStringList{opened};
        QTest::newRow("ulimit -Sv 1500000") << int(RLIMIT_AS) << quint64(1500000) * 1024 << quint64(RLIM_INFINITY)
                                            << QStringList{opened};
        QTest::newRow("ulimit -v 900000")
            << int(RLIMIT_AS) << quint64(900000) * 1024 << quint64(900000) * 1024
            << QStringList{opened, refusal + QString::fromLocal8Bit(std::strerror(ENOMEM))};
        QTest::newRow("ulimit -f 100000") << int(RLIMIT_FSIZE) << quint64(100000) * 1024 << quint64(100000) * 1024
                                          << QStringList{refusal + QString::fromLocal8Bit(std::strerror(EFBIG))};
    }
    void opensUnderTheUsersOwnLimits() {
        QFETCH(int, resource);
        QFETCH(quint64, soft);
        QFETCH(quint64, hard);
        QFETCH(QStringList, outcomes);
        if (!userNamespaceCanBeMade()) QSKIP("no user namespace can be made here");
        const QString picture = dir.filePath("small.jpg");
        QVERIFY(writeFlatPicture(picture, 400, 300, FIF_JPEG));
        const auto outcome = [&outcomes](const QString& output) {
            for (const QString& line : outcomes)
                if (output.contains(line)) return true;
            return false;
        };
        const QString output = runUntil({picture}, outcome, VELARIN_PROGRAM, asAUserUnder(resource, soft, hard));
        QVERIFY2(outcome(output), qPrintable(output));
        QVERIFY2(!output.contains("The decoder gave no usable reply"), qPrintable(output));
        QVERIFY2(output.count("The system refused") <= 1, qPrintable(output));
    }

    // The decoder runs under the user's own limits where they are lower than
    // its budget (2 GiB of address space, 32 s of processor, 33 hard): the one
    // beside this copy of the program tells what it got.
    void decoderRunsWithinTheUsersOwnLimits_data() {
        QTest::addColumn<quint64>("soft");
        QTest::addColumn<quint64>("hard");
        QTest::addColumn<QString>("told");
        QTest::newRow("ulimit -Sv 1500000") << quint64(1500000) * 1024 << quint64(RLIM_INFINITY)
                                            << "limits: address space 1536000000 2147483648, processor 32 33";
        QTest::newRow("ulimit -v 1500000") << quint64(1500000) * 1024 << quint64(1500000) * 1024
                                           << "limits: address space 1536000000 1536000000, processor 32 33";
        QTest::newRow("ulimit -v 3000000") << quint64(3000000) * 1024 << quint64(3000000) * 1024
                                           << "limits: address space 2147483648 2147483648, processor 32 33";
    }
    void decoderRunsWithinTheUsersOwnLimits() {
        QFETCH(quint64, soft);
        QFETCH(quint64, hard);
        QFETCH(QString, told);
        if (!userNamespaceCanBeMade()) QSKIP("no user namespace can be made here");
        QVERIFY(QDir(dir.path()).mkpath("telling"));
        const QString copy = dir.filePath("telling/velarin");
        QVERIFY(QFile::exists(copy) || QFile::copy(VELARIN_PROGRAM, copy));
        const QString decoder = dir.filePath("telling/velarin-decoder");
        QVERIFY(QFile::exists(decoder) || QFile::copy(MISBEHAVING_DECODER, decoder));
        const QString picture = dir.filePath("told.png");
        QVERIFY(writeFlatPicture(picture, 32, 24, FIF_PNG));
        qputenv("VELARIN_TEST_DECODER_FAULT", "tells its limits");
        const QString output = run({picture}, {told, "New filename: "}, copy, asAUserUnder(RLIMIT_AS, soft, hard));
        qunsetenv("VELARIN_TEST_DECODER_FAULT");
        QVERIFY2(output.contains(told), qPrintable(output));
        QVERIFY2(output.contains("New filename: "), qPrintable(output));
    }

    // Ctrl+Q pressed while a picture loads ends the program at once, under a real
    // window system: status 0, no word about the file, the settings written. The
    // decoder beside this copy of the program would work for its whole time limit.
    void leavingDuringALoadEndsTheProgram() {
        if (!virtualSessionCanRun()) QSKIP("xvfb-run and xdotool are needed");
        QVERIFY(QDir(dir.path()).mkpath("hanging"));
        const QString copy = dir.filePath("hanging/velarin");
        QVERIFY(QFile::copy(VELARIN_PROGRAM, copy));
        QVERIFY(QFile::copy(MISBEHAVING_DECODER, dir.filePath("hanging/velarin-decoder")));
        const QString picture = dir.filePath("left.png");
        QVERIFY(writeFlatPicture(picture, 32, 24, FIF_PNG));
        const QString session = QStringLiteral(
            "\"$1\" \"$2\" & pid=$!\n"
            "window=$(timeout 30 xdotool search --sync --name '^velarin' | head -n 1)\n"
            "sleep 1\n"
            "xdotool windowfocus --sync \"$window\" key ctrl+q\n"
            "for i in $(seq 1 150); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done\n"
            "kill -0 $pid 2>/dev/null && { echo 'still running'; kill -9 $pid; }\n"
            "wait $pid; echo \"exit status $?\"\n");
        const QString output = inVirtualSession(session, {copy, picture}, "left-config", {{"VELARIN_TEST_DECODER_FAULT", "hang"}});
        QVERIFY2(output.contains("exit status 0"), qPrintable(output));
        QVERIFY2(output.contains("The load of left.png was stopped"), qPrintable(output));
        QVERIFY2(!output.contains("still running") && !output.contains("no usable reply"), qPrintable(output));
        QFile settings(dir.filePath("left-config/TARNWICK/velarin.conf"));
        QVERIFY(settings.open(QIODevice::ReadOnly));
        QVERIFY(settings.readAll().contains("geometry"));
    }

    // Under a user's address-space limit the window never waits for ever: a
    // fitted photograph opens, Alt+L and Ctrl+S save its result and Ctrl+Q ends
    // the program with status 0. Where the memory is short, one box says so and
    // the window still answers: Return, then Ctrl+Q. The program runs as an
    // ordinary user, under a real window system, whose painting hands large
    // images to threads.
    void windowAnswersUnderAnAddressSpaceLimit_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<quint64>("limitKiB");
        QTest::addColumn<bool>("mustSave");
        // The lowest: without the window's threads made at start, its painting
        // waits for ever for a thread the system could not start.
        for (const quint64 limit : {1400000, 1200000, 1100000, 600000})
            QTest::addRow("photograph, ulimit -v %llu", limit) << 640 << 480 << limit << true;
        for (const quint64 limit : {1000000, 900000})
            QTest::addRow("photograph, ulimit -v %llu", limit) << 640 << 480 << limit << false;
        QTest::newRow("30 MP, ulimit -v 1300000") << 6000 << 5000 << quint64(1300000) << false;
    }
    void windowAnswersUnderAnAddressSpaceLimit() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(quint64, limitKiB);
        QFETCH(bool, mustSave);
        if (!virtualSessionCanRun()) QSKIP("xvfb-run and xdotool are needed");
        if (!userNamespaceCanBeMade()) QSKIP("no user namespace can be made here");
        const QString name = QString("limited%1x%2").arg(width).arg(height);
        const QString picture = dir.filePath(name + ".jpg");
        const QString result = dir.filePath(name + "_vrk.jpg");
        QVERIFY(QFile::exists(picture) || writeFlatPicture(picture, width, height, FIF_JPEG));
        QFile::remove(result);
        const QString session = QStringLiteral(
            "unshare -Ur bash -c 'ulimit -v \"$1\" && exec \"$2\" \"$3\"' limit \"$3\" \"$1\" \"$2\" & pid=$!\n"
            "window=$(timeout 60 xdotool search --sync --name '^velarin - ' | head -n 1)\n"
            "sleep 1\n"
            "if [ -n \"$window\" ]; then\n"
            "  xdotool windowfocus --sync \"$window\" key alt+l ctrl+s\n"
            "  for i in $(seq 1 100); do [ -s \"$4\" ] && break; sleep 0.1; done\n"
            "fi\n"
            "sleep 1\n"
            // A box titled velarin takes Return; the main window ignores it.
            "for w in $(xdotool search --name '^velarin$'); do xdotool windowfocus --sync \"$w\" key Return; done\n"
            "sleep 0.5\n"
            "for w in $(xdotool search --name '^velarin'); do xdotool windowfocus --sync \"$w\" key ctrl+q; done\n"
            "for i in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done\n"
            "kill -0 $pid 2>/dev/null && { echo 'still running'; kill -9 $pid; }\n"
            "wait $pid; echo \"exit status $?\"\n");
        const QString output =
            inVirtualSession(session, {VELARIN_PROGRAM, picture, QString::number(limitKiB), result}, "limited-config", {}, 120000);
        QVERIFY2(!output.contains("still running"), qPrintable(output));
        QVERIFY2(output.contains("exit status 0"), qPrintable(output));
        QVERIFY2(!output.contains("Thread creation error"), qPrintable(output));
        const bool saved = output.contains("QT saved the file: " + result);
        if (saved) QCOMPARE(QImage(result).size(), QSize(width, height));
        const bool shortage = output.contains("Null imageOut detected") || output.contains("cannot be mapped") ||
                              output.contains("The system refused");
        QVERIFY2(saved || (!mustSave && shortage), qPrintable(output));
    }

    // An empty window takes little from the machine: ten seconds after its start
    // it holds at most 150 MB and has spent at most 1.5 s of processor.
    void emptyWindowStaysSmall() {
        QProcess program;
        start(program, {});
        QVERIFY(program.waitForStarted());
        QVERIFY(!program.waitForFinished(10000));
        const QString proc = QString("/proc/%1/").arg(program.processId());
        qint64 residentKiB = -1;
        QFile status(proc + "status");
        QVERIFY(status.open(QIODevice::ReadOnly));
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:")) residentKiB = line.mid(6).trimmed().split(' ').first().toLongLong();
        QFile stat(proc + "stat");
        QVERIFY(stat.open(QIODevice::ReadOnly));
        // Fields after the command's closing parenthesis; user and system time are the 14th and 15th.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        const double cpuSeconds = double(fields[11].toLongLong() + fields[12].toLongLong()) / sysconf(_SC_CLK_TCK);
        program.kill();
        program.waitForFinished();
        QVERIFY2(residentKiB > 0 && residentKiB <= 150 * 1000, qPrintable(QString::number(residentKiB)));
        QVERIFY2(cpuSeconds <= 1.5, qPrintable(QString::number(cpuSeconds)));
    }
};

VELARIN_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
