// The real program started as a user starts it: with no argument, or with the
// image to open first and nothing else taken from the command line.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <csignal>
#include <functional>

#include "picturefiles.h"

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
        QProcess program;
        start(program, arguments, executable, std::move(childSetup));
        if (!program.waitForStarted()) return QString();
        QString output;
        auto complete = [&] {
            for (const QString& line : wanted)
                if (!output.contains(line)) return false;
            return true;
        };
        QElapsedTimer clock;
        clock.start();
        while (!complete() && program.state() == QProcess::Running && clock.elapsed() < 60000) {
            program.waitForReadyRead(500);
            output += QString::fromLocal8Bit(program.readAll());
        }
        program.kill();
        program.waitForFinished();
        return output + QString::fromLocal8Bit(program.readAll());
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

    // Ctrl+Q pressed while a picture loads ends the program at once, under a real
    // window system: status 0, no word about the file, the settings written. The
    // decoder beside this copy of the program would work for its whole time limit.
    void leavingDuringALoadEndsTheProgram() {
        const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
        const QString xdotool = QStandardPaths::findExecutable("xdotool");
        if (xvfb.isEmpty() || xdotool.isEmpty()) QSKIP("xvfb-run and xdotool are needed");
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
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("QT_QPA_PLATFORM");
        environment.insert("XDG_CONFIG_HOME", dir.filePath("left-config"));
        environment.insert("VELARIN_TEST_DECODER_FAULT", "hang");
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(xvfb, {"-a", "-s", "-screen 0 1280x800x24", "bash", "-c", session, "session", copy, picture});
        QVERIFY(program.waitForFinished(60000));
        const QString output = QString::fromLocal8Bit(program.readAll());
        QVERIFY2(output.contains("exit status 0"), qPrintable(output));
        QVERIFY2(output.contains("The load of left.png was stopped"), qPrintable(output));
        QVERIFY2(!output.contains("still running") && !output.contains("no usable reply"), qPrintable(output));
        QFile settings(dir.filePath("left-config/TARNWICK/velarin.conf"));
        QVERIFY(settings.open(QIODevice::ReadOnly));
        QVERIFY(settings.readAll().contains("geometry"));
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
