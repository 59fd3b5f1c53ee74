// Pieces of the saving tests: a picture that compresses badly, a file's bytes
// and a folder's entries, the one save warning, and another user's rights.
#ifndef SAVETESTKIT_H
#define SAVETESTKIT_H

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
// A user who shares the stranger's folders, and a group neither of them is in.
constexpr uid_t Colleague = 65533;
constexpr gid_t OthersGroup = 100;

// The owner, group, exact mode, file and number of names of what a path leads to.
struct Ownership {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    ino_t file = 0;
    nlink_t names = 0;
};
inline Ownership ownershipOf(const QString& path) {
    struct stat was = {};
    if (stat(QFile::encodeName(path).constData(), &was) != 0) return {};
    return {was.st_uid, was.st_gid, mode_t(was.st_mode & 07777), was.st_ino, was.st_nlink};
}

// A small disk of its own at a folder while it lives (root only): a save
// there finds it full as a real disk would be.
class SmallDisk {
public:
    // In memory (tmpfs), or an ext4 file system in a file beside the folder, which
    // keeps what a failed reservation took.
    enum Kind { InMemory, Ext4 };
    SmallDisk(const QString& folder, qint64 bytes, Kind kind = InMemory) : at(QFile::encodeName(folder)) {
        if (kind == InMemory) {
            const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
            mounted = mount("tmpfs", at.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0;
            return;
        }
        const QString image = folder + ".img";
        QFile file(image);
        mounted = file.open(QIODevice::WriteOnly) && file.resize(bytes) &&
                  QProcess::execute("mkfs.ext4", {"-q", "-F", image}) == 0 &&
                  QProcess::execute("mount", {"-o", "loop", image, folder}) == 0 &&
                  QDir(folder + "/lost+found").removeRecursively();
    }
    ~SmallDisk() {
        if (mounted) umount2(at.constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Takes all but room bytes of what is free, in a file named "filler".
    bool fillUpTo(qint64 room) const {
        struct statvfs disk = {};
        if (statvfs(at.constData(), &disk) != 0) return false;
        const int filler = open((at + "/filler").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (filler < 0) return false;
        const bool filled = fallocate(filler, 0, 0, off_t(disk.f_bavail * disk.f_frsize) - room) == 0;
        close(filler);
        return filled;
    }

    // Bytes free on it.
    qint64 free() const {
        struct statvfs disk = {};
        return statvfs(at.constData(), &disk) == 0 ? qint64(disk.f_bfree) * qint64(disk.f_frsize) : -1;
    }

    bool mounted = false;

private:
    QByteArray at;
};

}  // namespace savekit

#endif  // SAVETESTKIT_H
