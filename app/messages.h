#ifndef MESSAGES_H
#define MESSAGES_H

// The application's messages to the user, usable from every part of the program
// without the main window.
#include <QString>

#include <functional>

// The application's title: window title, message-box title, product name.
inline constexpr char applicationTitle[] = "velarin";

// Warnings the user must see: a modal box titled "velarin" with one OK button.
void showMessage(const QString& text);
void showMessage(const char* text);
// Shows the text as showMessage does, then ends the program with exit code 0.
[[noreturn]] void showFatalMessage(const char* text);

// Replaces the warning box by another receiver of the text (tests read the
// warnings this way); an empty handler brings the box back. Returns the
// handler that was installed before.
using MessageHandler = std::function<void(const QString&)>;
MessageHandler setMessageHandler(MessageHandler handler);

#endif  // MESSAGES_H
