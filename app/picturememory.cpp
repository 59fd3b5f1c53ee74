/*
 * Hands out the window's picture-sized images through one hook that may refuse them, and turns any
 * null result into at most one queued memory warning per user action. The told flag lives in an
 * event filter on the application object, made at the first warning; the next key, button, wheel
 * or drop outside a modal box clears it, so a later refusal warns again.
 */
#include "picturememory.h"

#include <QApplication>
#include <QEvent>

#include "messages.h"

namespace {
PictureRefusal& refusal() {
    static PictureRefusal refuse;
    return refuse;
}

// An empty hook refuses nothing.
bool refused(PictureUse use, QSize size) { return refusal() && refusal()(use, size); }

// Lets the next refusal be told once the user acts again.
class ActionWatch : public QObject {
public:
    bool told = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::Drop:
            // The click that closes the box itself is no new action.
            if (!QApplication::activeModalWidget()) told = false;
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }
};

ActionWatch* actionWatch() {
    // Made once, at the first warning, so the application object must exist by then; parenting it
    // to the application ends it with the application.
    static ActionWatch* watch = [] {
        auto* made = new ActionWatch;
        made->setParent(qApp);
        qApp->installEventFilter(made);
        return made;
    }();
    return watch;
}

QImage orRefused(QImage made) {
    // A null image counts as refused, whether the hook refused it or QImage could not get the
    // memory.
    if (made.isNull()) tellMemoryShort();
    return made;
}
}  // namespace

QImage newPicture(QSize size, QImage::Format format, PictureUse use) {
    return orRefused(refused(use, size) ? QImage() : QImage(size, format));
}

QImage convertedPicture(const QImage& picture, QImage::Format format, PictureUse use) {
    // Null, or in the format already: no memory is asked for, so nothing can be refused.
    if (picture.isNull() || picture.format() == format) return picture;
    return orRefused(refused(use, picture.size()) ? QImage() : picture.convertToFormat(format));
}

QImage copiedPicture(const QImage& picture, PictureUse use) {
    if (picture.isNull()) return picture;
    return orRefused(refused(use, picture.size()) ? QImage() : picture.copy());
}

void tellMemoryShort() {
    ActionWatch* watch = actionWatch();
    if (watch->told) return;
    watch->told = true;
    QMetaObject::invokeMethod(
        qApp, [] { showMessage("There is insufficient memory on your platform"); }, Qt::QueuedConnection);
}

void setPictureRefusal(PictureRefusal refuse) { refusal() = std::move(refuse); }
