// Pieces of the saving tests: a picture that compresses badly, a file's bytes
// and a folder's entries, the one save warning, and another user's rights.
#ifndef SAVETESTKIT_H
#define SAVETESTKIT_H

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <sys/types.h>
#include <unistd.h>

namespace savekit {

inline const QString& saveWarning() {
    static const QString text = QStringLiteral(
        "This image particular image cannot be saved in this format, please try re-saving in a different format");
    return text;
}

// Noise: its JPEG, PNG, TIFF and BMP are all far larger than a few KiB.
inline QImage noisePicture(int width, int height, quint32 seed) {
    QImage picture(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(picture.scanLine(y));
        for (int x = 0; x < width; ++x) line[x] = 0xFF000000u | (random.generate() & 0xFFFFFFu);
    }
    return picture;
}

inline QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything in a folder, hidden files, links and folders too.
inline QStringList everyEntry(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// While it lives, files are opened and made with another user's rights (the
// effective ids); only root can take them and give them back.
class ActingAs {
public:
    ActingAs(uid_t uid, gid_t gid) : uid(geteuid()), gid(getegid()) {
        acting = setegid(gid) == 0 && seteuid(uid) == 0;
    }
    ~ActingAs() {
        if (seteuid(uid) == 0) (void)setegid(gid);
    }
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;
    bool acting = false;

private:
    uid_t uid;
    gid_t gid;
};

// The user and group that own nothing of the tests'.
constexpr uid_t Stranger = 65534;
constexpr gid_t StrangersGroup = 65534;

}  // namespace savekit

#endif  // SAVETESTKIT_H
