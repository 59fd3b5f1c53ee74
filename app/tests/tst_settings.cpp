// Settings defaults, reset and the typed accessors, in a temporary store; the window's
// update option and reset, with the version check pointed at a loopback server.
#include <QAction>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "imageviewer.h"
#include "loopbackhttpserver.h"
#include "settingscontroller.h"
#include "settingsstore.h"

namespace {
// Kept as a function-local static, so the list exists from the first call.
QStringList& diagnostics() {
    static QStringList lines;
    return lines;
}

// Keeps only debug messages; every other message type is dropped and never printed.
void captureDiagnostic(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtDebugMsg)
        diagnostics() << text;
}

// A request counts as sent only if this exact debug prefix was logged since the list was last
// cleared.
bool requestWasSent() {
    for (const QString& line : diagnostics())
        if (line.startsWith("Network Request sent to: "))
            return true;
    return false;
}

// Returns the first action whose text matches exactly, or null; callers use the result without a
// null check.
QAction* windowAction(const ImageViewer& viewer, const QString& text) {
    for (QAction* action : viewer.findChildren<QAction*>())
        if (action->text() == text)
            return action;
    return nullptr;
}
}  // namespace

class TestSettings : public QObject {
    Q_OBJECT

    QTemporaryDir storeDir;
    LoopbackHttpServer server;

    static QString picturesFolder() {
        return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    }

private slots:
    // The store must be redirected before any controller exists, and with no proxy set, requests
    // reach the loopback server directly.
    void initTestCase() {
        QVERIFY(storeDir.isValid());
        useSettingsStoreIn(storeDir.path());
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        qInstallMessageHandler(captureDiagnostic);
        setMessageHandler([](const QString&) {});
        QVERIFY(server.start());
        // Every version check in this suite reads this body from the loopback server.
        server.body = "<velarin><latestVersion>1.10</latestVersion></velarin>";
    }

    // Wiping the store before each test makes each one start as a first start, with no diagnostics
    // or server requests left from earlier tests.
    void init() {
        QSettings(VelarinSite::organisationName, VelarinSite::applicationName).clear();
        diagnostics().clear();
        server.requests.clear();
    }

    void firstStartFillsDefaults() {
        SettingsController controller;
        QVERIFY(!picturesFolder().isEmpty());
        QCOMPARE(controller.homeDir(), picturesFolder());
        QCOMPARE(controller.value("latestVersion").toString(), QString("Version Unknown"));
        QVERIFY(!controller.autoUpdates());
        QVERIFY(controller.recentFileList().isEmpty());
        controller.checkForUpdatesAtStartup();
        // With updates off, the startup check creates no network manager.
        QVERIFY(controller.findChildren<QNetworkAccessManager*>().isEmpty());
    }

    void storeLivesInTheTemporaryFolder() {
        SettingsController controller;
        controller.sync();
        QVERIFY2(controller.fileName().startsWith(storeDir.path()), qPrintable(controller.fileName()));
    }

    void startKeepsStoredValues() {
        {
            SettingsController first;
            first.setHomeDir("/data/photos");
            first.setValue("latestVersion", "1.20");
            // The explicit length keeps the zero byte in the array.
            first.setGeometry(QByteArray("\x01\x02\x00\x03", 4));
            first.setAutoUpdates(true);
        }
        SettingsController second;
        QCOMPARE(second.homeDir(), QString("/data/photos"));
        QCOMPARE(second.value("latestVersion").toString(), QString("1.20"));
        QCOMPARE(second.geometry(), QByteArray("\x01\x02\x00\x03", 4));
        QVERIFY(second.autoUpdates());
    }

    void emptiedTextsGetTheirDefaults() {
        SettingsController controller;
        controller.setHomeDir(QString());
        controller.setValue("latestVersion", QString());
        // With false, only empty texts get their defaults again.
        controller.initDefaults(false);
        QCOMPARE(controller.homeDir(), picturesFolder());
        QCOMPARE(controller.value("latestVersion").toString(), QString("Version Unknown"));
    }

    void resetRestoresFactoryValuesButKeepsRecentFiles() {
        SettingsController controller;
        controller.setHomeDir("/data/photos");
        controller.setValue("latestVersion", "1.20");
        controller.setGeometry("geometry");
        controller.setAutoUpdates(true);
        controller.setRecentFileList({"/a.tif", "/b.png"});
        // With true, every value except the recent file list goes back to its default.
        controller.initDefaults(true);
        QCOMPARE(controller.homeDir(), picturesFolder());
        QCOMPARE(controller.value("latestVersion").toString(), QString("Version Unknown"));
        QVERIFY(controller.geometry().isEmpty());
        QVERIFY(!controller.autoUpdates());
        QCOMPARE(controller.recentFileList(), (QStringList{"/a.tif", "/b.png"}));
    }

    // A version file stores text; the typed readers convert it the way Qt does.
    void textValuesReadAsTypes_data() {
        QTest::addColumn<QString>("autoUpdatesText");
        QTest::addColumn<bool>("autoUpdates");
        QTest::newRow("false") << "false" << false;
        QTest::newRow("true") << "true" << true;
        QTest::newRow("other text") << "sometimes" << true;
        QTest::newRow("zero") << "0" << false;
    }

    void textValuesReadAsTypes() {
        QFETCH(QString, autoUpdatesText);
        QFETCH(bool, autoUpdates);
        SettingsController controller;
        controller.applyOnlineSetting("autoUpdates", autoUpdatesText);
        QCOMPARE(controller.autoUpdates(), autoUpdates);
        // A single path string reads back as a one-element list.
        controller.applyOnlineSetting("recentFileList", "/photos/one.tif");
        QCOMPARE(controller.recentFileList(), QStringList{"/photos/one.tif"});
    }

    void onlineSettingsTakeOnlyListedNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("stored");
        QTest::newRow("latestVersion") << "latestVersion" << true;
        QTest::newRow("pref/homeDir") << "pref/homeDir" << true;
        QTest::newRow("pref/geometry") << "pref/geometry" << true;
        QTest::newRow("recentFileList") << "recentFileList" << true;
        QTest::newRow("autoUpdates") << "autoUpdates" << true;
        // Names are matched exactly: other capitalisation is refused, and so is the version
        // address key.
        QTest::newRow("other case") << "LatestVersion" << false;
        QTest::newRow("version address") << VelarinSite::versionFileUrlKey << false;
        QTest::newRow("unknown") << "homeDir" << false;
    }

    void onlineSettingsTakeOnlyListedNames() {
        QFETCH(QString, name);
        QFETCH(bool, stored);
        SettingsController controller;
        const QStringList keysBefore = controller.allKeys();
        controller.applyOnlineSetting(name, "value");
        // A refused name must leave the store's set of keys unchanged.
        QCOMPARE(controller.value(name).toString() == "value", stored);
        if (!stored)
            QCOMPARE(controller.allKeys(), keysBefore);
    }

    void versionAddressCanBePointedElsewhere() {
        SettingsController controller;
        const QUrl standard(controller.versionFileUrl());
        QCOMPARE(standard.scheme(), QString("https"));
        QCOMPARE(standard.fileName(), QString("velarin.xml"));
        // Port 1 on loopback; the stored value replaces the default address.
        controller.setValue(VelarinSite::versionFileUrlKey, "http://127.0.0.1:1/velarin.xml");
        QCOMPARE(controller.versionFileUrl(), QString("http://127.0.0.1:1/velarin.xml"));
    }

    void firstStartLeavesUpdatesOff() {
        ImageViewer viewer;
        QVERIFY(!windowAction(viewer, "Auto Check for Updates")->isChecked());
        QVERIFY(!requestWasSent());
    }

    void storedChoiceChecksAtStart() {
        {
            SettingsController store;
            store.setAutoUpdates(true);
            store.setValue(VelarinSite::versionFileUrlKey, server.url());
        }
        // The stored choice and address are read when the viewer is built, so the check runs
        // during construction.
        ImageViewer viewer;
        QVERIFY(windowAction(viewer, "Auto Check for Updates")->isChecked());
        QVERIFY(requestWasSent());
        // Waits until the loopback server has seen exactly one request.
        QTRY_COMPARE(server.requests.size(), 1);
    }

    void updateOptionStoresTheChoice_data() {
        QTest::addColumn<bool>("on");
        QTest::newRow("switched on") << true;
        QTest::newRow("switched off") << false;
    }

    void updateOptionStoresTheChoice() {
        QFETCH(bool, on);
        {
            SettingsController store;
            store.setAutoUpdates(!on);
            store.setValue(VelarinSite::versionFileUrlKey, server.url());
        }
        ImageViewer viewer;
        // Cleared after construction so only the request from the trigger counts; when the stored
        // choice was on, the viewer has already checked at start.
        diagnostics().clear();
        QAction* option = windowAction(viewer, "Auto Check for Updates");
        QCOMPARE(option->isChecked(), !on);
        option->trigger();
        QCOMPARE(option->isChecked(), on);
        // A new controller reads the store, showing the trigger wrote the choice through.
        QCOMPARE(SettingsController().autoUpdates(), on);
        QCOMPARE(requestWasSent(), on);
        if (on)
            QTRY_COMPARE(server.requests.size(), 1);
    }

    void resetActionRestoresDefaultsAndKeepsTheRest() {
        ImageViewer viewer;
        QAction* option = windowAction(viewer, "Auto Check for Updates");
        {
            SettingsController store;
            store.setHomeDir("/data/photos");
            store.setValue("latestVersion", "1.20");
            store.setAutoUpdates(true);
            store.setRecentFileList({"/a.tif"});
        }
        // Checked before the reset so the last assertion can show that the reset leaves the
        // action's state alone.
        option->setChecked(true);
        windowAction(viewer, "Reset Default Settings")->trigger();
        SettingsController store;
        QCOMPARE(store.homeDir(), picturesFolder());
        QCOMPARE(store.value("latestVersion").toString(), QString("Version Unknown"));
        QVERIFY(store.geometry().isEmpty());
        QVERIFY(!store.autoUpdates());
        QCOMPARE(store.recentFileList(), QStringList{"/a.tif"});
        // The stored choice goes back to off, while the menu action stays checked.
        QVERIFY(option->isChecked());
    }

    void geometryOutlivesAReset() {
        QByteArray stored;
        {
            ImageViewer viewer;
            viewer.resize(640, 480);
            windowAction(viewer, "Reset Default Settings")->trigger();
            // The geometry is taken after the reset, so what the store holds once the viewer is
            // destroyed must match it.
            stored = viewer.saveGeometry();
        }
        QCOMPARE(SettingsController().geometry(), stored);
        ImageViewer again;
        // The new viewer gets back the 640 x 480 size from the stored geometry.
        QCOMPARE(again.size(), QSize(640, 480));
    }
};

QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
