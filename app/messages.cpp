#include "messages.h"

#include <QCoreApplication>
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
    if (messageHandler()) {
        messageHandler()(text);
        return;
    }
    QMessageBox::warning(nullptr, QString::fromLatin1(applicationTitle), text, QMessageBox::Ok);
}

void showMessage(const char* text) {
    showMessage(QCoreApplication::translate("ImageViewer", text));
}

void showFatalMessage(const char* text) {
    showMessage(text);
    std::exit(0);
}
