// Saving a picture whole or not at all.
#ifndef SAVEDFILE_H
#define SAVEDFILE_H

#include <QString>

class QImage;

// Writes the picture, in the format its name's suffix asks for, to the file
// that name leads to (a link is followed), leaving that file what it was to
// others: its owner, group, exact mode and other names.
//
// The picture is written into a new file beside the target, which takes the
// target's place only once every byte of it is on the disk. Where the new file
// could not carry what the earlier one was to others (another owner or group,
// a second name, an access list) or no new file can be made there, the whole
// file is made in memory first, its room on the disk reserved, and only then
// written over the earlier one.
//
// On any failure up to that point the target is left byte for byte as it
// was, with nothing beside it, and why tells what failed; only a disk that
// fails while the earlier file is overwritten can leave it cut.
bool writeWholeFile(const QImage& picture, const QString& path, QString* why);

#endif  // SAVEDFILE_H
