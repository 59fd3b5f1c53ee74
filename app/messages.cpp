/*
 * Sends the user's warnings to a handler that tests may install, or else to a modal warning box,
 * with every override cursor lifted while the message waits and put back afterwards.
 */
#include "messages.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QList>
#include <QMessageBox>

#include <cstdlib>

namespace {
MessageHandler& messageHandler() {
    static MessageHandler handler;
    return handler;
}
}  // namespace

MessageHandler setMessageHandler(MessageHandler handler) {
    MessageHandler previous = std::move(messageHandler());
    messageHandler() = std::move(handler);
    return previous;
}

void showMessage(const QString& text) {
    // A message waits for the user: the busy cursor of a load steps aside meanwhile.
    QList<QCursor> busy;
    // Each restore pops the top level of the cursor stack; prepending leaves the bottom level
    // first in the list, so the loop at the end rebuilds the same stack.
    while (const QCursor* cursor = QGuiApplication::overrideCursor()) {
        busy.prepend(*cursor);
        QGuiApplication::restoreOverrideCursor();
    }
    if (messageHandler())
        messageHandler()(text);
    else
        QMessageBox::warning(nullptr, QString::fromLatin1(applicationTitle), text, QMessageBox::Ok);
    for (const QCursor& cursor : busy) QGuiApplication::setOverrideCursor(cursor);
}

void showMessage(const char* text) {
    showMessage(QCoreApplication::translate("ImageViewer", text));
}

void showFatalMessage(const char* text) {
    showMessage(text);
    std::exit(0);
}
