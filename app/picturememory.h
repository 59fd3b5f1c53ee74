// Picture-sized memory of the window's own: the view's levels and drawing buffer, a
// picture converted for the view, a copy for the clipboard, a pasted picture. Under a
// user's limit on address space any of these may be refused; each is asked for here,
// so that a refusal is told the user without flooding them, and a test may refuse one.
#ifndef PICTUREMEMORY_H
#define PICTUREMEMORY_H

#include <QImage>

#include <functional>

enum class PictureUse { ViewLevel, ViewTile, ViewPicture, ClipboardCopy, Pasted };

// A new picture of this size and format, its pixels not set; null when refused.
QImage newPicture(QSize size, QImage::Format format, PictureUse use);
// The picture in this format (the picture itself where it is in it already); null when
// refused.
QImage convertedPicture(const QImage& picture, QImage::Format format, PictureUse use);
// A copy of the picture's pixels of its own; null when refused.
QImage copiedPicture(const QImage& picture, PictureUse use);

// "There is insufficient memory on your platform", once per action of the user's: a
// refusal in a paint comes again with every paint after it, so the box is shown once
// until the user next presses a key or a button, turns the wheel or drops something
// outside a modal box. The box waits for the event loop: a paint cannot show it. The
// functions above call it when they are refused.
void tellMemoryShort();

// Tests: refuses the pictures this says (by use and size), as if the memory were short;
// empty to end it.
using PictureRefusal = std::function<bool(PictureUse, QSize)>;
void setPictureRefusal(PictureRefusal refuse);

#endif  // PICTUREMEMORY_H
