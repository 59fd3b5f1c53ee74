// Saving a picture whole or not at all.
#ifndef SAVEDFILE_H
#define SAVEDFILE_H

#include <QByteArray>
#include <QString>

class QImage;

// The writer's format for a file name, by its suffix: the suffixes of the save
// dialog name their family's format, any other suffix names a writer itself;
// empty for a name without a suffix.
QByteArray writerFormatFor(const QString& fileName);

// Writes the picture, in the format its name asks for, into a new file beside
// the target, and only once every byte is on the disk lets it replace the file
// of that name: a link is followed, the replaced file's permissions are kept.
// On any failure the target is left as it was, with nothing beside it, and why
// tells what failed. Where no new file can be made beside it, the existing file
// is written in place, every byte still checked.
bool writeWholeFile(const QImage& picture, const QString& path, QString* why);

#endif  // SAVEDFILE_H
