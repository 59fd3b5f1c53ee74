// The online version check against a real HTTP server on the loopback interface.
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "loopbackhttpserver.h"
#include "settingscontroller.h"
#include "settingsstore.h"

namespace {
// Keys a reply is allowed to change. keysOutsideList snapshots every other key, so comparing
// snapshots taken before and after a check shows whether the reply wrote anywhere else.
const QStringList kWritableKeys = {"latestVersion", "recentFileList", "autoUpdates"};

// Builds a map of each stored key not in kWritableKeys, with its value. Two equal maps mean none
// of those keys was added, removed or changed.
QMap<QString, QVariant> keysOutsideList(const QSettings& store) {
    QMap<QString, QVariant> result;
    for (const QString& key : store.allKeys())
        if (!kWritableKeys.contains(key))
            result.insert(key, store.value(key));
    return result;
}

// Places the version element under depth nested <a> elements. For example, depth 2 gives
// "<r><a><a><latestVersion>1.9</latestVersion></a></a></r>".
QByteArray deepNesting(int depth) {
    return "<r>" + QByteArray("<a>").repeated(depth) + "<latestVersion>1.9</latestVersion>" +
           QByteArray("</a>").repeated(depth) + "</r>";
}

// Each entity eN is ten references to e(N-1), and e0 is ten characters. So e1 expands to 100
// characters and e9 to 10^10, and the reference in latestVersion would hold all of them if
// expanded.
QByteArray entityExpansion() {
    QByteArray dtd = "<!DOCTYPE r [<!ENTITY e0 \"0123456789\">";
    for (int i = 1; i < 10; ++i)
        dtd += "<!ENTITY e" + QByteArray::number(i) + " \"" +
               QByteArray("&e" + QByteArray::number(i - 1) + ";").repeated(10) + "\">";
    return dtd + "]><r><latestVersion>&e9;</latestVersion></r>";
}
}  // namespace

class TestVersionCheck : public QObject {
    Q_OBJECT

    QTemporaryDir storeDir;
    // Each test sets the reply through status, announceLength and body, and reads the raw request
    // text from requests. init resets these fields before every test.
    LoopbackHttpServer server;

    // Defaults are zero and false. An early return of {} therefore reads as "nothing happened",
    // and the callers' QVERIFY on finished fails.
    struct Outcome {
        int parsed = 0;
        int notices = 0;
        bool finished = false;
    };

    // Runs one check to its end through the event loop.
    Outcome runCheck(SettingsController& controller) {
        QSignalSpy parsed(&controller, &SettingsController::sigGotNewOnlineData);
        QSignalSpy notices(&controller, &SettingsController::sigNotUsingLatestVersion);
        controller.requestOnlineData();
        // The spy on finished is made after the request is sent. It still sees the signal because
        // the reply can only complete once wait() runs the event loop.
        const auto managers = controller.findChildren<QNetworkAccessManager*>();
        // If the controller owns no network manager, no request was sent.
        if (managers.isEmpty())
            return {};
        QSignalSpy finished(managers.last(), &QNetworkAccessManager::finished);
        Outcome outcome;
        // Returns false if no finished signal arrives within 20 seconds. The signal counts below
        // include whatever the controller emitted before wait() returned.
        outcome.finished = finished.wait(20000);
        outcome.parsed = int(parsed.count());
        outcome.notices = int(notices.count());
        return outcome;
    }

private slots:
    void initTestCase() {
        QVERIFY(storeDir.isValid());
        useSettingsStoreIn(storeDir.path());
        // With no proxy, every request goes straight to the loopback server.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        QVERIFY(server.start());
    }

    void init() {
        // Clears the stored settings so each test starts from defaults. The failure test relies on
        // the default latestVersion of "Version Unknown".
        QSettings(VelarinSite::organisationName, VelarinSite::applicationName).clear();
        server.status = 200;
        server.announceLength = true;
        server.body.clear();
        server.requests.clear();
    }

    void announcedVersion_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<bool>("notice");
        QTest::addColumn<QString>("latest");

        const QString unknown = "Version Unknown";
        // Versions compare as numbers against the running 1.10, which reads as 1.1. So 1.9 and 1.2
        // are above it and give a notice, 1.10 and 1.1 equal it, and 1.05 is below it.
        QTest::newRow("1.9 is newer than 1.10")
            << unknown << QByteArray("<r><latestVersion>1.9</latestVersion></r>") << true << true
            << "1.9";
        QTest::newRow("1.2 is newer")
            << unknown << QByteArray("<r><latestVersion>1.2</latestVersion></r>") << true << true
            << "1.2";
        QTest::newRow("1.10 is the running version")
            << unknown << QByteArray("<r><latestVersion>1.10</latestVersion></r>") << true
            << false << "1.10";
        QTest::newRow("1.1 equals 1.10 as a number")
            << unknown << QByteArray("<r><latestVersion>1.1</latestVersion></r>") << true << false
            << "1.1";
        QTest::newRow("1.05 is older")
            << unknown << QByteArray("<r><latestVersion>1.05</latestVersion></r>") << true
            << false << "1.05";
        QTest::newRow("text that is no number counts as 0")
            << unknown << QByteArray("<r><latestVersion>soon</latestVersion></r>") << true
            << false << "soon";
        QTest::newRow("white space between elements is not text")
            << unknown << QByteArray("<r>\n  <latestVersion>1.9</latestVersion>\n  <x/>\n</r>\n")
            << true << true << "1.9";
        // With no latestVersion element, the stored "2.0" stays. It is still above 1.1, so the
        // notice still comes.
        QTest::newRow("no element keeps an earlier newer version")
            << "2.0" << QByteArray("<r><autoUpdates>true</autoUpdates></r>") << true << true
            << "2.0";
        QTest::newRow("a long reply is read to its end")
            << unknown
            << "<r><note>" + QByteArray(30000, 'n') + "</note><latestVersion>1.9</latestVersion></r>"
            << true << true << "1.9";
        // The element before the parse error is already stored, so latestVersion becomes 1.9, yet
        // the parsed signal is not emitted.
        QTest::newRow("malformed reply stops at the error")
            << unknown << QByteArray("<r><latestVersion>1.9</latestVersion><open></r>") << false
            << false << "1.9";
    }

    void announcedVersion() {
        QFETCH(QString, stored);
        QFETCH(QByteArray, body);
        QFETCH(bool, parsed);
        QFETCH(bool, notice);
        QFETCH(QString, latest);

        SettingsController controller;
        controller.setValue(VelarinSite::versionFileUrlKey, server.url());
        controller.setValue("latestVersion", stored);
        server.body = body;
        const Outcome outcome = runCheck(controller);
        QVERIFY(outcome.finished);
        // Expects exactly one or zero emissions, so a second parsed or notice signal from one
        // reply also fails.
        QCOMPARE(outcome.parsed, parsed ? 1 : 0);
        QCOMPARE(outcome.notices, notice ? 1 : 0);
        QCOMPARE(controller.value("latestVersion").toString(), latest);
    }

    void replyCanSwitchChecksOff() {
        SettingsController controller;
        controller.setValue(VelarinSite::versionFileUrlKey, server.url());
        // This root element differs from the other tests' <r>; only the child element names are
        // looked at.
        server.body = "<velarin><autoUpdates>false</autoUpdates></velarin>";
        QVERIFY(runCheck(controller).finished);
        QCOMPARE(controller.value("autoUpdates").toString(), QString("false"));
        QVERIFY(!controller.autoUpdates());
    }

    void replyWritesOnlyListedKeys() {
        SettingsController controller;
        controller.setValue(VelarinSite::versionFileUrlKey, server.url());
        // Both values are set before the snapshot. The reply below names homeDir, geometry, pref
        // and versionFileUrl, and none of them may change.
        controller.setHomeDir("/home/user/pictures");
        controller.setValue("autoUpdates", true);
        const auto before = keysOutsideList(controller);
        server.body = "<r><homeDir>/evil</homeDir><geometry>AAAA</geometry><pref>x</pref>"
                      "<versionFileUrl>http://evil.invalid/</versionFileUrl>"
                      "<recentFileList>/tmp/a.tif</recentFileList></r>";
        QVERIFY(runCheck(controller).finished);
        QCOMPARE(keysOutsideList(controller), before);
        // recentFileList is one of the writable keys, so the reply's single path replaces the
        // list.
        QCOMPARE(controller.recentFileList(), QStringList{"/tmp/a.tif"});
    }

    void failuresEndSilently_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("closedPort");
        QTest::newRow("HTTP 404") << 404 << false;
        QTest::newRow("HTTP 500") << 500 << false;
        QTest::newRow("closed port") << 200 << true;
    }

    void failuresEndSilently() {
        QFETCH(int, status);
        QFETCH(bool, closedPort);

        QString url = server.url();
        if (closedPort) {
            // Listening on port 0 lets the system pick a free port. Once the probe closes, a
            // connection to that port is refused.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            url = QStringLiteral("http://127.0.0.1:%1/velarin.xml").arg(probe.serverPort());
        }  // the probe closes here, so nothing listens on its port
        SettingsController controller;
        controller.setValue(VelarinSite::versionFileUrlKey, url);
        controller.setValue("autoUpdates", true);
        const auto before = keysOutsideList(controller);
        server.status = status;
        // The body would raise latestVersion to 9.0 if it were read, so the check below shows that
        // no failure reads it.
        server.body = "<r><latestVersion>9.0</latestVersion></r>";
        const Outcome outcome = runCheck(controller);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.parsed, 0);
        QCOMPARE(outcome.notices, 0);
        QCOMPARE(controller.value("latestVersion").toString(), QString("Version Unknown"));
        QCOMPARE(keysOutsideList(controller), before);
    }

    void requestNamesTheVersionFileAndAgent() {
        SettingsController controller;
        controller.setValue(VelarinSite::versionFileUrlKey, server.url());
        server.body = "<r/>";
        QVERIFY(runCheck(controller).finished);
        QCOMPARE(server.requests.size(), 1);
        const QByteArray request = server.requests.first();
        QVERIFY2(request.startsWith("GET /velarin.xml HTTP/1.1\r\n"), request.constData());
        QVERIFY2(request.contains("\r\nUser-Agent: MyOwnBrowser 1.0\r\n"), request.constData());
        // A reply with no autoUpdates element leaves checks switched on.
        QVERIFY(controller.autoUpdates());
    }

    void hostileRepliesEndCleanly_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("announceLength");
        // The body is sixteen times maxVersionFileBytes of digits. One row sends it with a length
        // and one ends it by closing the connection, so both ways of reading to the end meet the
        // cap.
        const QByteArray huge = "<r><latestVersion>" +
                                QByteArray(VelarinSite::maxVersionFileBytes * 16, '9') +
                                "</latestVersion></r>";
        QTest::newRow("very large body, length announced") << huge << true;
        QTest::newRow("very large body, ends at close") << huge << false;
        QTest::newRow("deep nesting") << deepNesting(7000) << true;
        QTest::newRow("entity expansion") << entityExpansion() << true;
        QTest::newRow("external entity")
            << QByteArray("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                          "<r><latestVersion>&x;</latestVersion></r>")
            << true;
    }

    void hostileRepliesEndCleanly() {
        QFETCH(QByteArray, body);
        QFETCH(bool, announceLength);

        SettingsController controller;
        controller.setValue(VelarinSite::versionFileUrlKey, server.url());
        controller.setValue("autoUpdates", true);
        const auto before = keysOutsideList(controller);
        server.body = body;
        server.announceLength = announceLength;
        QVERIFY(runCheck(controller).finished);
        QCOMPARE(keysOutsideList(controller), before);
        const QString latest = controller.value("latestVersion").toString();
        // A value that stays under 1000 characters shows the body was cut or refused. On failure,
        // only the first 80 characters are printed.
        QVERIFY2(latest.size() < 1000, qPrintable(latest.left(80)));
        // The external entity's file must not have been read into the stored value.
        QVERIFY(!latest.contains("root:"));
    }
};

// The controller needs no widgets, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TestVersionCheck)
#include "tst_versioncheck.moc"
