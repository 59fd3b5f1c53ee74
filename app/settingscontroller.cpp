/*
 * Keeps the program's preferences in QSettings and, when asked, fetches a small XML version file
 * whose element texts may overwrite a fixed set of keys. requestOnlineData starts the request
 * through a manager of its own. onNetworkReplyFinished reads the capped body and parses it with
 * this object as the content handler: startElement remembers the element name, and characters
 * writes its text through applyOnlineSetting. The stored latest version is then compared with the
 * running one.
 */
#include "settingscontroller.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QUrl>
#include <QXmlInputSource>
#include <QXmlSimpleReader>

namespace {
const char kHomeDir[] = "pref/homeDir";
const char kGeometry[] = "pref/geometry";
const char kRecentFileList[] = "recentFileList";
const char kAutoUpdates[] = "autoUpdates";
const char kLatestVersion[] = "latestVersion";
const char kVersionUnknown[] = "Version Unknown";

// The only keys a version file may write.
const char* const kOnlineKeys[] = {kLatestVersion, kHomeDir, kGeometry, kRecentFileList,
                                   kAutoUpdates};
}  // namespace

SettingsController::SettingsController()
    : QSettings(QString::fromLatin1(VelarinSite::organisationName),
                QString::fromLatin1(VelarinSite::applicationName)) {
    initDefaults(false);
}

SettingsController::~SettingsController() = default;

// Home folder and latest version are filled when empty or on reset; geometry and the update switch
// are cleared only on reset, with updates turned off.
void SettingsController::initDefaults(bool reset) {
    if (reset || value(kHomeDir).toString().isEmpty())
        setValue(kHomeDir, QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    if (reset || value(kLatestVersion).toString().isEmpty())
        setValue(kLatestVersion, QString::fromLatin1(kVersionUnknown));
    if (reset) {
        setValue(kGeometry, QString());
        setValue(kAutoUpdates, false);
    }
}

void SettingsController::checkForUpdatesAtStartup() {
    // A missing key reads as false, so nothing is fetched until the switch has been set.
    if (autoUpdates())
        requestOnlineData();
}

QString SettingsController::homeDir() const { return value(kHomeDir).toString(); }
void SettingsController::setHomeDir(const QString& dir) { setValue(kHomeDir, dir); }
QByteArray SettingsController::geometry() const { return value(kGeometry).toByteArray(); }
void SettingsController::setGeometry(const QByteArray& geometry) { setValue(kGeometry, geometry); }
bool SettingsController::autoUpdates() const { return value(kAutoUpdates).toBool(); }
void SettingsController::setAutoUpdates(bool on) { setValue(kAutoUpdates, on); }
QStringList SettingsController::recentFileList() const {
    return value(kRecentFileList).toStringList();
}
void SettingsController::setRecentFileList(const QStringList& files) {
    setValue(kRecentFileList, files);
}

QString SettingsController::versionFileUrl() const {
    const QString stored = value(VelarinSite::versionFileUrlKey).toString();
    // A URL stored under the site's key comes first; an empty or absent one falls back to the
    // built-in address.
    return stored.isEmpty() ? QString::fromLatin1(VelarinSite::versionFileUrl) : stored;
}

void SettingsController::requestOnlineData() {
    initDefaults(false);
    auto* manager = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(versionFileUrl())};
    request.setRawHeader("User-Agent", "MyOwnBrowser 1.0");
    request.setTransferTimeout(VelarinSite::versionCheckTimeoutMs);
    QNetworkReply* reply = manager->get(request);
    // The version file is tiny; a server sending more is cut off instead of filling memory.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        // Either count past the cap aborts: total comes from the announced length before the body
        // arrives, and received catches a server that announces none, whose total is then -1.
        if (received > VelarinSite::maxVersionFileBytes || total > VelarinSite::maxVersionFileBytes)
            reply->abort();
    });
    qDebug().noquote() << "Network Request sent to: " + request.url().toString();
    connect(manager, &QNetworkAccessManager::finished, this,
            &SettingsController::onNetworkReplyFinished);
    // A request made once turns the startup check on for later runs as well.
    setValue(kAutoUpdates, true);
}

void SettingsController::onNetworkReplyFinished(QNetworkReply* reply) {
    // Each request has its own manager; both go once the reply is handled.
    reply->deleteLater();
    if (reply->manager())
        reply->manager()->deleteLater();

    qDebug() << "Network Reply received.";
    // An oversized reply aborted above ends here too, with an operation-canceled error.
    if (reply->error() != QNetworkReply::NoError) {
        qDebug().noquote() << "Network Reply error: " + reply->errorString();
        return;
    }
    // One read past the cap tells an oversized reply from one that fits.
    const QByteArray body = reply->read(VelarinSite::maxVersionFileBytes + 1);
    if (body.size() > VelarinSite::maxVersionFileBytes) {
        qDebug() << "Network Reply too large.";
        return;
    }
    qDebug() << "Network Reply valid.";

    QXmlSimpleReader reader;
    reader.setFeature(QStringLiteral("http://qt-project.org/xml/features/report-whitespace-only-CharData"),
                      false);
    // The source holds the whole reply: a source reading the device itself would hand the
    // incremental parse only its first buffer, and the rest of a longer file would be lost.
    QXmlInputSource source;
    source.setData(body);
    reader.setContentHandler(this);
    if (!reader.parse(&source, true)) {
        qDebug() << "Network Reply is not a valid version file.";
        return;
    }

    // Runs again after the parse: a version file that wrote an empty latestVersion or homeDir is
    // refilled, so the comparison below sees the unknown marker and not an empty string.
    initDefaults(false);
    emit sigGotNewOnlineData();

    const QString latest = value(kLatestVersion).toString();
    if (latest == QLatin1String(kVersionUnknown))
        return;
    // Compared as numbers: running 1.2 against an announced 1.3 emits the notice; an equal or
    // lower announced version does not.
    const double running = QString::fromLatin1(VelarinSite::runningVersion).toDouble();
    const double announced = latest.toDouble();  // not a number: 0, never newer
    if (running < announced) {
        qDebug().noquote() << QStringLiteral("This version is: ") + VelarinSite::runningVersion +
                                  " latest is: " + latest;
        emit sigNotUsingLatestVersion();
    }
}

bool SettingsController::startElement(const QString&, const QString&, const QString& qName,
                                      const QXmlAttributes&) {
    // Only the name of the element opened last is kept, so text that follows its closing tag is
    // still written under that name.
    currentElement = qName;
    return true;
}

bool SettingsController::characters(const QString& ch) {
    qDebug().noquote() << "name=" + currentElement + " data=" + ch;
    applyOnlineSetting(currentElement, ch);
    return true;
}

void SettingsController::applyOnlineSetting(const QString& name, const QString& value) {
    for (const char* key : kOnlineKeys) {
        // Exact, case-sensitive match of the element name; the text is stored as a string under
        // that key, whatever type the key otherwise holds.
        if (name == QLatin1String(key)) {
            setValue(name, value);
            qDebug().noquote() << "Setting" + name + " to: " + value;
            return;
        }
    }
}
