#include "loadgate.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace {

// What the user does: kept and handed on after the load.
bool userInput(const QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
        return true;
    case QEvent::MouseMove:
        // A drag, not the pointer passing over.
        return static_cast<const QMouseEvent*>(event)->buttons() != Qt::NoButton;
    default:
        return false;
    }
}

bool dragAndDrop(const QEvent* event) {
    return event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove ||
           event->type() == QEvent::Drop;
}

}  // namespace

LoadGate::LoadGate(QWidget* window, QAction* leave) : QObject(window), window(window), leave(leave) {}

LoadGate::~LoadGate() {
    if (active) qApp->removeEventFilter(this);
}

LoadGate::Span::Span(LoadGate& gate) : gate(gate) { gate.begin(); }

LoadGate::Span::~Span() { gate.end(); }

void LoadGate::begin() {
    active = true;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    qApp->installEventFilter(this);
}

// Held input comes as the window system would have delivered it, and before
// any held reaction: a reaction that opens a box would block the window the
// input is for. A wish to leave drops both.
void LoadGate::end() {
    qApp->removeEventFilter(this);
    QGuiApplication::restoreOverrideCursor();
    active = false;
    std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> input = std::move(heldInput);
    heldInput.clear();
    if (leaveRequested) {
        for (Reaction& reaction : reactions) reaction.held = false;
        // Queued: a close before the program's event loop runs would end nothing.
        QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
        return;
    }
    for (auto& [receiver, event] : input)
        if (receiver) QCoreApplication::postEvent(receiver, event.release());
    // Posted after the input, so delivered after it; through the gate again,
    // for a load that the input may have started.
    for (size_t k = 0; k < reactions.size(); ++k)
        if (std::exchange(reactions[k].held, false))
            QMetaObject::invokeMethod(this, [this, k] { react(k); }, Qt::QueuedConnection);
}

void LoadGate::react(size_t k) {
    if (active)
        reactions[k].held = true;
    else
        reactions[k].run();
}

std::function<void()> LoadGate::afterLoad(std::function<void()> reaction) {
    const size_t k = reactions.size();
    reactions.push_back({std::move(reaction)});
    return [this, k] { react(k); };
}

std::function<void()> LoadGate::notDuringLoad(std::function<void()> reaction) {
    return [this, reaction = std::move(reaction)] {
        if (!active) reaction();
    };
}

// Input to a modal window shown during the load (a warning, the batch's
// progress) is that window's own business; the action that leaves is let
// through to ask for it.
bool LoadGate::heldFrom(QObject* receiver) const {
    if (receiver == leave) return false;
    if (const auto* widget = qobject_cast<const QWidget*>(receiver)) return !widget->window()->isModal();
    if (const auto* surface = qobject_cast<const QWindow*>(receiver)) return surface->modality() == Qt::NonModal;
    return true;
}

bool LoadGate::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched == window) {
        leaveRequested = true;
        event->ignore();
        return true;
    }
    if (dragAndDrop(event) && watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == window) {
        event->ignore();
        return true;
    }
    if (!userInput(event) || !heldFrom(watched)) return false;
    heldInput.emplace_back(watched, event->clone());
    return true;
}
