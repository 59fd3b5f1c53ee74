#include "savedfile.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Qt writes "dib" as a bitmap without its file header, which no reader opens,
// and knows no writer by the other two names.
struct FamilyFormat {
    const char* suffix;
    const char* format;
};
constexpr FamilyFormat FamilyFormats[] = {{"jpe", "jpeg"}, {"dib", "bmp"}, {"rle", "bmp"}};

// The writer's format for a file name, by its suffix: the suffixes of the save
// dialog name their family's format, any other suffix names a writer itself;
// empty for a name without a suffix.
QByteArray writerFormatFor(const QString& fileName) {
    const QByteArray suffix = QFileInfo(fileName).suffix().toLower().toLatin1();
    for (const FamilyFormat& family : FamilyFormats)
        if (suffix == family.suffix) return family.format;
    return suffix;
}

QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void reset(int other = -1) {
        if (fd >= 0) close(fd);
        fd = other;
    }
    int fd;
};

// The image writers do not all notice a write that a full disk or a file-size
// limit cuts short.
class CheckedFile : public QFile {
public:
    // What went wrong with the first write that failed or came up short.
    const QString& fault() const { return firstFault; }
    qint64 furthestByte() const { return furthest; }

protected:
    qint64 writeData(const char* data, qint64 length) override {
        const qint64 at = pos();
        const qint64 written = QFile::writeData(data, length);
        if (written != length && firstFault.isEmpty())
            firstFault = written < 0 ? errorString() : QStringLiteral("a write came up short");
        if (written > 0) furthest = std::max(furthest, at + written);
        return written;
    }

private:
    QString firstFault;
    qint64 furthest = 0;
};

// Encodes the picture into the empty file of fd; true once every byte of it
// is there, with its length.
bool encodeInto(int fd, const QImage& picture, const QByteArray& format, qint64* length, QString* why) {
    CheckedFile file;
    // Unbuffered: each of the writer's writes reaches writeData as it is made.
    if (!file.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)) {
        *why = file.errorString();
        return false;
    }
    QImageWriter writer(&file, format);
    const bool written = writer.write(picture);
    struct stat made = {};
    // The disk's reason first: a writer that fails for it says little.
    if (!file.fault().isEmpty())
        *why = file.fault();
    else if (!written)
        *why = writer.errorString();
    else if (fstat(fd, &made) != 0)
        *why = reason(errno);
    else if (made.st_size != file.furthestByte())
        *why = QStringLiteral("the file is not as long as what was written");
    else {
        *length = made.st_size;
        return true;
    }
    return false;
}

bool synced(int fd, QString* why) {
    if (fsync(fd) == 0) return true;
    *why = reason(errno);
    return false;
}

// The file a name leads to, its links followed (a link to no file yet too),
// as its folder and its own name.
struct Target {
    QByteArray folder, name;
};
Target followLinks(const QString& path) {
    QByteArray at = QFile::encodeName(path);
    for (int hops = 0; hops < 40; ++hops) {
        char to[PATH_MAX];
        const ssize_t n = readlink(at.constData(), to, sizeof to);
        if (n <= 0 || n == ssize_t(sizeof to)) break;  // not a link
        const QByteArray next(to, int(n));
        const int slash = at.lastIndexOf('/');
        at = next.startsWith('/') || slash < 0 ? next : at.left(slash + 1) + next;
    }
    const int slash = at.lastIndexOf('/');
    if (slash < 0) return {".", at};
    return {slash == 0 ? QByteArray("/") : at.left(slash), at.mid(slash + 1)};
}

// Whether the new file can take the earlier one's place with nothing changed
// for others: the earlier has no other name nor access list, and the new one
// takes its owner, group and exact mode.
bool carriesWhatItWas(int fresh, int earlier, const struct stat& was) {
    if (was.st_nlink != 1 || fgetxattr(earlier, "system.posix_acl_access", nullptr, 0) > 0) return false;
    struct stat made = {};
    if (fstat(fresh, &made) != 0) return false;
    // Ownership first: a change of owner clears the set-id bits.
    if ((made.st_uid != was.st_uid || made.st_gid != was.st_gid) && fchown(fresh, was.st_uid, was.st_gid) != 0)
        return false;
    // The system drops a set-group-id bit it will not give this user.
    return fchmod(fresh, was.st_mode & 07777) == 0 && fstat(fresh, &made) == 0 && made.st_uid == was.st_uid &&
           made.st_gid == was.st_gid && (made.st_mode & 07777) == (was.st_mode & 07777);
}

// Gives the unnamed new file a hidden name in the folder, then the target's;
// 0, or the system's error number.
int place(int fresh, int folder, const QByteArray& name) {
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fresh);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray hidden = ".velarin-" + QByteArray::number(QRandomGenerator::global()->generate(), 16);
        if (linkat(AT_FDCWD, self.constData(), folder, hidden.constData(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        if (renameat(folder, hidden.constData(), folder, name.constData()) == 0) return 0;
        const int error = errno;
        unlinkat(folder, hidden.constData(), 0);
        return error;
    }
    return EEXIST;
}

// A reservation that failed may have kept part of the room past the end (ext4
// does): a cut at the file's own length gives it back, and the file's times are
// set back to what they were.
void givenBack(int fd) {
    struct stat held = {};
    if (fstat(fd, &held) == 0 && ftruncate(fd, held.st_size) == 0) {
        const struct timespec times[2] = {held.st_atim, held.st_mtim};
        futimens(fd, times);
    }
}

// Room for length bytes in the file, reserved without changing a byte of it;
// where the file system cannot reserve, its free room is asked.
bool roomReserved(int fd, qint64 length, QString* why) {
    struct rlimit fileSize = {RLIM_INFINITY, RLIM_INFINITY};
    if (getrlimit(RLIMIT_FSIZE, &fileSize) == 0 && fileSize.rlim_cur != RLIM_INFINITY &&
        rlim_t(length) > fileSize.rlim_cur) {
        *why = QStringLiteral("the file would be larger than the file-size limit of this session (%1 bytes)")
                   .arg(quint64(fileSize.rlim_cur));
        return false;
    }
    int result;
    while ((result = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length)) != 0 && errno == EINTR) {
    }
    if (result == 0) return true;
    if (errno != EOPNOTSUPP) {
        *why = reason(errno);
        givenBack(fd);
        return false;
    }
    struct stat held = {};
    struct statvfs disk = {};
    if (fstat(fd, &held) == 0 && fstatvfs(fd, &disk) == 0 &&
        qint64(disk.f_bavail) * qint64(disk.f_frsize) + qint64(held.st_blocks) * 512 < length) {
        *why = reason(ENOSPC);
        return false;
    }
    return true;
}

// Copies the whole made file over the target's bytes, then cuts what is left
// of a longer earlier file.
bool copiedOver(int source, int target, qint64 length, QString* why) {
    char chunk[64 * 1024];
    for (qint64 at = 0; at < length;) {
        const ssize_t got = pread(source, chunk, size_t(std::min<qint64>(length - at, sizeof chunk)), at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *why = got < 0 ? reason(errno) : QStringLiteral("the made file ended early");
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = pwrite(target, chunk + done, size_t(got - done), at + done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                *why = put < 0 ? reason(errno) : QStringLiteral("a write came up short");
                return false;
            }
            done += put;
        }
        at += got;
    }
    if (ftruncate(target, length) != 0) {
        *why = reason(errno);
        return false;
    }
    return synced(target, why);
}

// Writes the whole made file over the earlier one, or into a new file of the
// name where there is none. Nothing of the earlier file changes until the
// file-size limit and the disk's room allow every byte; a new file made here
// and not written whole is removed again, the user's own file never.
bool writeInPlace(int folder, const QByteArray& name, int earlier, int source, qint64 length, QString* why) {
    Descriptor made;
    if (earlier < 0) {
        made.reset(openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (made.fd < 0) {
            *why = reason(errno);
            return false;
        }
    }
    const int target = earlier >= 0 ? earlier : made.fd;
    if (roomReserved(target, length, why) && copiedOver(source, target, length, why)) return true;
    if (made.fd >= 0) unlinkat(folder, name.constData(), 0);
    return false;
}

}  // namespace

bool writeWholeFile(const QImage& picture, const QString& path, QString* why) {
    const QByteArray format = writerFormatFor(path);
    if (format.isEmpty() || !QImageWriter::supportedImageFormats().contains(format)) {
        *why = QStringLiteral("no writer for the suffix of the name");
        return false;
    }
    const Target target = followLinks(path);
    const Descriptor folder(open(target.folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) {
        *why = reason(errno);
        return false;
    }
    // Opening it for writing tells whether this user may change it at all.
    const Descriptor earlier(
        openat(folder.fd, target.name.constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat was = {};
    if (earlier.fd < 0 && errno != ENOENT) {
        *why = reason(errno);
        return false;
    }
    if (earlier.fd >= 0 && (fstat(earlier.fd, &was) != 0 || !S_ISREG(was.st_mode))) {
        *why = QStringLiteral("the name leads to no ordinary file");
        return false;
    }
    // Unnamed until it is whole; private until it is the earlier file's.
    Descriptor fresh(openat(folder.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, earlier.fd >= 0 ? 0600 : 0666));
    if (fresh.fd >= 0 && earlier.fd >= 0 && !carriesWhatItWas(fresh.fd, earlier.fd, was)) fresh.reset();
    qint64 length = 0;
    if (fresh.fd >= 0) {
        if (!encodeInto(fresh.fd, picture, format, &length, why) || !synced(fresh.fd, why)) return false;
        const int error = place(fresh.fd, folder.fd, target.name);
        if (error == 0) return true;
        // A folder that would not take the name: written in place, as whole.
        if (earlier.fd < 0) {
            *why = reason(error);
            return false;
        }
        return writeInPlace(folder.fd, target.name, earlier.fd, fresh.fd, length, why);
    }
    // The in-place road is the rare one: the file is made in memory first.
    const Descriptor inMemory(memfd_create("velarin-save", MFD_CLOEXEC));
    if (inMemory.fd < 0) {
        *why = reason(errno);
        return false;
    }
    return encodeInto(inMemory.fd, picture, format, &length, why) &&
           writeInPlace(folder.fd, target.name, earlier.fd, inMemory.fd, length, why);
}
