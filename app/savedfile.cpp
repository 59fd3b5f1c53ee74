#include "savedfile.h"

#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Qt writes "dib" as a bitmap without its file header, which no reader opens,
// and knows no writer by the other two names.
struct FamilyFormat {
    const char* suffix;
    const char* format;
};
constexpr FamilyFormat FamilyFormats[] = {{"jpe", "jpeg"}, {"dib", "bmp"}, {"rle", "bmp"}};

// QSaveFile notices a write that fails outright, but not one that a full disk
// or a file-size limit cuts short, which the image writers do not all check.
class CheckedSaveFile : public QSaveFile {
public:
    using QSaveFile::QSaveFile;
    // What went wrong with the first write that failed or came up short.
    const QString& fault() const { return firstFault; }
    qint64 furthestByte() const { return furthest; }

protected:
    qint64 writeData(const char* data, qint64 length) override {
        const qint64 at = pos();
        const qint64 written = QSaveFile::writeData(data, length);
        if (written != length && firstFault.isEmpty())
            firstFault = written < 0 ? errorString() : QStringLiteral("a write came up short");
        if (written > 0) furthest = std::max(furthest, at + written);
        return written;
    }

private:
    QString firstFault;
    qint64 furthest = 0;
};

}  // namespace

QByteArray writerFormatFor(const QString& fileName) {
    const QByteArray suffix = QFileInfo(fileName).suffix().toLower().toLatin1();
    for (const FamilyFormat& family : FamilyFormats)
        if (suffix == family.suffix) return family.format;
    return suffix;
}

bool writeWholeFile(const QImage& picture, const QString& path, QString* why) {
    const QByteArray format = writerFormatFor(path);
    if (format.isEmpty() || !QImageWriter::supportedImageFormats().contains(format)) {
        *why = QStringLiteral("no writer for the suffix of the name");
        return false;
    }
    CheckedSaveFile file(path);
    file.setDirectWriteFallback(true);
    // Unbuffered: each of the writer's writes reaches writeData as it is made.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        *why = file.errorString();
        return false;
    }
    QImageWriter writer(&file, format);
    const bool written = writer.write(picture);
    bool whole = false;
    // The disk's reason first: a writer that fails for it says little.
    if (!file.fault().isEmpty())
        *why = file.fault();
    else if (!written)
        *why = writer.errorString();
    else if (file.size() != file.furthestByte())
        *why = QStringLiteral("the file is not as long as what was written");
    // QSaveFile syncs before it renames, but does not tell when that fails.
    else if (::fsync(file.handle()) != 0)
        *why = QString::fromLocal8Bit(std::strerror(errno));
    else
        whole = true;
    if (!whole) {
        file.cancelWriting();
        return false;
    }
    // A commit that fails removes its new file itself.
    if (!file.commit()) {
        *why = file.errorString();
        return false;
    }
    return true;
}
