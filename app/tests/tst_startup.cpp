// The real program started as a user starts it: with no argument, or with the
// image to open first and nothing else taken from the command line.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "picturefiles.h"

class TestStartup : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    // Runs the program until its output holds every wanted line, then ends it.
    QString run(const QStringList& arguments, const QStringList& wanted) {
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral(VELARIN_PROGRAM), arguments);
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
};

VELARIN_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
