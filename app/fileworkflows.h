#ifndef FILEWORKFLOWS_H
#define FILEWORKFLOWS_H

#include <QString>
#include <QStringList>

#include <functional>

class QPrinter;
class QUrl;
class QWidget;

// The modal questions and desktop hand-offs of the file workflows. The defaults show
// Qt's dialogs and open URLs through the desktop; tests install their own answers.
struct WorkflowDialogs {
    enum BatchAnswer { BatchYes, BatchNo, BatchCancel };

    std::function<QStringList(QWidget* parent, const QString& caption, const QString& dir,
                              const QString& filter)>
        openFileNames;
    std::function<QString(QWidget* parent, const QString& caption, const QString& proposed,
                          const QString& filter)>
        saveFileName;
    std::function<QString(QWidget* parent, const QString& caption, const QString& dir)>
        existingDirectory;
    std::function<BatchAnswer(QWidget* parent, const QString& title, const QString& text)>
        batchQuestion;
    // Lets the user set up the printer; false when the dialog was not accepted.
    std::function<bool(QPrinter* printer, QWidget* parent)> printSetup;
    std::function<bool(const QUrl& url)> openUrl;
};

// The answers in use. Setting a member to an empty function restores Qt's dialog.
WorkflowDialogs& workflowDialogs();

// The mail hand-off: every part is percent-encoded, so no file name can add or change
// a field of the link.
QUrl mailtoUrl(const QString& recipient, const QString& productPage, const QString& attachment);

#endif  // FILEWORKFLOWS_H
