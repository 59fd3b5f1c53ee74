#ifndef SETTINGSCONTROLLER_H
#define SETTINGSCONTROLLER_H

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QXmlAttributes>
#include <QXmlDefaultHandler>

class QNetworkReply;

// Every address and name of the maker that the program uses, in one place.
namespace VelarinSite {
inline constexpr char organisationName[] = "TARNWICK";
inline constexpr char applicationName[] = "velarin";
inline constexpr char organisationDomain[] = "tarnwick.example.com";
inline constexpr char runningVersion[] = "1.10";
inline constexpr char versionFileUrl[] = "https://updates.tarnwick.example.com/velarin.xml";
inline constexpr char helpPageUrl[] = "https://www.tarnwick.example.com/help-and-support/";
inline constexpr char productPageUrl[] = "https://www.tarnwick.example.com/velarin/";
inline constexpr char mailRecipient[] = "photos@tarnwick.example.com";
// Settings key that points the version check elsewhere (a mirror, a test server).
inline constexpr char versionFileUrlKey[] = "pref/versionFileUrl";
// Largest version file the check accepts; a real one is a few hundred bytes.
inline constexpr qint64 maxVersionFileBytes = 64 * 1024;
// A server that stops sending ends the check after this long without data.
inline constexpr int versionCheckTimeoutMs = 30000;
}  // namespace VelarinSite

// The persistent settings and the online version check. The controller is also the
// content handler of the XML reader, so the version file is read straight into settings.
class SettingsController : public QSettings, public QXmlDefaultHandler {
    Q_OBJECT
public:
    SettingsController();
    ~SettingsController() override;

    void initDefaults(bool reset);
    void checkForUpdatesAtStartup();
    void applyOnlineSetting(const QString& name, const QString& value);

    QString homeDir() const;
    void setHomeDir(const QString& dir);
    QByteArray geometry() const;
    void setGeometry(const QByteArray& geometry);
    bool autoUpdates() const;
    void setAutoUpdates(bool on);
    QStringList recentFileList() const;
    void setRecentFileList(const QStringList& files);

    // The address the next check fetches: the stored override, else the maker's file.
    QString versionFileUrl() const;

signals:
    void sigGotNewOnlineData();
    void sigNotUsingLatestVersion();

public slots:
    void requestOnlineData();

private slots:
    void onNetworkReplyFinished(QNetworkReply* reply);
    // Content handler callbacks of the XML reader (it calls them through its base).
    bool startElement(const QString& namespaceURI, const QString& localName, const QString& qName,
                      const QXmlAttributes& atts) override;
    bool characters(const QString& ch) override;

private:
    QString currentElement;
};

#endif  // SETTINGSCONTROLLER_H
