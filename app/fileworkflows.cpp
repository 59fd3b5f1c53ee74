// ImageViewer's file slots: how pictures come in (open, recent files, drop, paste) and how
// results go out (save, save as, mail, print, clipboard, batch).
#include "fileworkflows.h"

#include <QAction>
#include <QClipboard>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPrintDialog>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>
#include <QWindow>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "drcwidget.h"
#include "histogramwidget.h"
#include "imageviewer.h"
#include "loadgate.h"
#include "settingscontroller.h"
#include "zelfifimg.h"
#include "zelpictureview.h"

namespace {
// Only the first URLs of a drop are opened; each one is loaded and analysed in turn.
constexpr int MaxDroppedUrls = 32;
// Smaller clipboard pictures are ignored without a word.
constexpr int MinPastedSide = 4;

const char OpenFilter[] =
    "All Images (*.hdr *.exr *.jpg *.jpeg *.jpe *.tif *.tiff *.tga *.vda *.icb *.vst *.gif *.png "
    "*.pcd *.pcx *.jpf *.jpx *.jp2 *.j2c *.j2k *.jpc);;All HDR Images (*.hdr *.exr);;All Files (*.*)";
const char SaveFilter[] =
    "JPEG (*.jpg *.jpeg *.jpe);;PNG (*.png);;TIFF (*.tif *.tiff);;BMP (*.bmp *.rle *.dib)";

QStringList askOpenFileNames(QWidget* parent, const QString& caption, const QString& dir,
                             const QString& filter) {
    const auto& ask = workflowDialogs().openFileNames;
    return ask ? ask(parent, caption, dir, filter)
               : QFileDialog::getOpenFileNames(parent, caption, dir, filter);
}

QString askSaveFileName(QWidget* parent, const QString& caption, const QString& proposed,
                        const QString& filter) {
    const auto& ask = workflowDialogs().saveFileName;
    return ask ? ask(parent, caption, proposed, filter)
               : QFileDialog::getSaveFileName(parent, caption, proposed, filter);
}

QString askDirectory(QWidget* parent, const QString& caption, const QString& dir) {
    const auto& ask = workflowDialogs().existingDirectory;
    return ask ? ask(parent, caption, dir)
               : QFileDialog::getExistingDirectory(parent, caption, dir, QFileDialog::ShowDirsOnly);
}

WorkflowDialogs::BatchAnswer askBatch(QWidget* parent, const QString& title, const QString& text) {
    const auto& ask = workflowDialogs().batchQuestion;
    if (ask)
        return ask(parent, title, text);
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::NoButton, parent);
    // One role for all three keeps them in the order added; desktops that put the
    // affirmative button last would otherwise turn them around.
    QPushButton* yes = box.addButton(QMessageBox::tr("&Yes"), QMessageBox::ActionRole);
    QPushButton* no = box.addButton(QMessageBox::tr("&No"), QMessageBox::ActionRole);
    QPushButton* cancel = box.addButton(QMessageBox::tr("&Cancel"), QMessageBox::ActionRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == yes)
        return WorkflowDialogs::BatchYes;
    if (box.clickedButton() == no)
        return WorkflowDialogs::BatchNo;
    return WorkflowDialogs::BatchCancel;
}

bool askPrintSetup(QPrinter* printer, QWidget* parent) {
    const auto& ask = workflowDialogs().printSetup;
    if (ask)
        return ask(printer, parent);
    QPrintDialog dialog(printer, parent);
    return dialog.exec() == QDialog::Accepted;
}

void openUrl(const QUrl& url) {
    const auto& open = workflowDialogs().openUrl;
    if (open)
        open(url);
    else
        QDesktopServices::openUrl(url);
}

// A folder fit for the mail attachment: a real folder, not a link, of this
// user's, that no one else may enter.
bool isPrivateFolder(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status = {};
    const bool fit = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
                     (status.st_mode & 077) == 0;
    ::close(fd);
    return fit;
}

// A mail program may read the attachment only when the message is sent, long
// after velarin has ended, so it is never deleted: one folder of the user's in
// the temporary location holds it, and each mail writes it again. A fixed name
// in a shared folder may have been taken first, by a link or another user's
// folder: then a new private folder beside it serves instead, for as long as
// the window lives. Empty when no private folder can be had.
QString mailAttachmentPath(QString& instead) {
    const QString temporary = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    const QString fixed = temporary + "/velarin-mail-" + QString::number(geteuid());
    ::mkdir(QFile::encodeName(fixed).constData(), 0700);
    QString folder;
    if (isPrivateFolder(fixed)) {
        folder = fixed;
    } else if (instead.startsWith(fixed + "-") && isPrivateFolder(instead)) {
        folder = instead;
    } else {
        QByteArray made = QFile::encodeName(fixed + "-XXXXXX");
        if (mkdtemp(made.data()))
            folder = instead = QFile::decodeName(made);
    }
    return folder.isEmpty() ? QString() : folder + "/image.jpg";
}
}  // namespace

WorkflowDialogs& workflowDialogs() {
    static WorkflowDialogs dialogs;
    return dialogs;
}

QUrl mailtoUrl(const QString& recipient, const QString& productPage, const QString& attachment) {
    const auto encoded = [](const QString& text) {
        return QString::fromLatin1(QUrl::toPercentEncoding(text));
    };
    QUrl url;
    url.setScheme("mailto");
    url.setPath(recipient);
    url.setQuery("Subject=" + encoded("Processed Image") + "&body=" +
                     encoded("Processed by " + productPage) + "&attachment=" +
                     encoded("\"" + attachment + "\""),
                 QUrl::StrictMode);
    return url;
}

// ---- Opening --------------------------------------------------------------------

bool ImageViewer::loadFile(const char* fileName) { return loadFile(QFile::decodeName(fileName)); }

bool ImageViewer::loadFile(QString fileName) {
    // The window goes on painting while the decoder works, and nothing that comes
    // meanwhile starts a second load inside the first, or one after a wish to leave.
    if (gate->loading() || gate->leaving())
        return false;
    closeFile();
    if (fileName.isEmpty()) {
        showMessage(tr("File %1 is not a valid filename").arg(fileName));
        return false;
    }
    const LoadGate::Span load(*gate);
    imageIn = new ZELFIFIMG(fileName, [this](int32_t width, int32_t height) { return waitForDecoder(width, height); });
    if (!imageIn->getBitmap()) {
        qDebug().noquote() << "Null imageIn detected: " + fileName;
        return false;
    }
    addToRecentFiles(fileName);
    return processNewImage();
}

bool ImageViewer::isLoading() const { return gate->loading(); }

bool ImageViewer::noFurtherFiles() const {
    return (imageIn && imageIn->noFileCanBeTriedNow()) || gate->leaving();
}

void ImageViewer::openFiles() {
    const QStringList files =
        askOpenFileNames(this, tr("Open File"), settings->homeDir(), tr(OpenFilter));
    if (files.isEmpty())
        return;
    settings->setHomeDir(QFileInfo(files.first()).canonicalFilePath());
    if (files.size() == 1) {
        loadFile(files.first());
        return;
    }
    switch (askBatch(this, tr(applicationTitle),
                     tr("You have opened multiple files.\nDo you want to batch process them using "
                        "the current parameters?"))) {
    case WorkflowDialogs::BatchYes:
        batchProcess(files, QString());
        break;
    case WorkflowDialogs::BatchNo:
        loadFile(files.first());
        break;
    case WorkflowDialogs::BatchCancel:
        break;
    }
}

void ImageViewer::addToRecentFiles(const QString& fileName) {
    QStringList files = settings->recentFileList();
    files.removeAll(fileName);
    files.prepend(fileName);
    while (files.size() > MaxRecentFiles)
        files.removeLast();
    settings->setRecentFileList(files);
    updateRecentFileActions();
}

void ImageViewer::updateRecentFileActions() {
    const QStringList files = settings->recentFileList();
    const int shown = std::min<int>(files.size(), MaxRecentFiles);
    for (int i = 0; i < shown; ++i) {
        // A "&" in the name would otherwise turn into a shortcut mark.
        const QString name = QFileInfo(files[i]).fileName().replace("&", "&&");
        recentFileActs[i]->setText(tr("&%1 %2").arg(i + 1).arg(name));
        recentFileActs[i]->setData(files[i]);
        recentFileActs[i]->setVisible(true);
    }
    for (int i = shown; i < MaxRecentFiles; ++i)
        recentFileActs[i]->setVisible(false);
}

void ImageViewer::loadRecentFile() {
    auto* action = qobject_cast<QAction*>(sender());
    if (!action || std::find(std::begin(recentFileActs), std::end(recentFileActs), action) ==
                       std::end(recentFileActs))
        return;
    loadFile(action->data().toString());
}

void ImageViewer::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ImageViewer::dropEvent(QDropEvent* event) {
    openDroppedUrls(event->mimeData());
    event->acceptProposedAction();
}

void ImageViewer::openDroppedUrls(const QMimeData* data) {
    if (!data || !data->hasUrls())
        return;
    const QList<QUrl> urls = data->urls();
    const int count = std::min<int>(urls.size(), MaxDroppedUrls);
    // One message about a missing decoder is enough.
    for (int i = 0; i < count; ++i) {
        loadFile(urls[i].toLocalFile());
        if (noFurtherFiles())
            break;
    }
}

bool ImageViewer::pasteFromClipboard() {
    const QImage picture = QGuiApplication::clipboard()->image(QClipboard::Clipboard);
    if (picture.isNull() || picture.width() < MinPastedSide || picture.height() < MinPastedSide)
        return false;
    closeFile();
    const LoadGate::Span load(*gate);
    imageIn = new ZELFIFIMG(picture);
    if (imageIn->getBitmap()) return processNewImage();
    // Refused (its size or the memory, as it said): nothing is open.
    closeFile();
    return false;
}

void ImageViewer::closeFile() {
    scrollArea->setPicture(QImage());  // it may show the output's own pixels
    delete imageIn;
    imageIn = nullptr;
    delete imageOut;
    imageOut = nullptr;
    updateActions();
    histogramIn->clear();
    histogramOut->clear();
    updateTitle();
}

// ---- Results ----------------------------------------------------------------------

void ImageViewer::saveFile() {
    if (imageOut)
        imageOut->save();
}

void ImageViewer::saveasFile() {
    if (!imageOut)
        return;
    const QString proposed = imageOut->filePath();
    qDebug().noquote() << "Guess save name " + proposed;
    const QString name = askSaveFileName(nullptr, tr("Save File"), proposed, tr(SaveFilter));
    if (name.isEmpty())
        return;
    qDebug().noquote() << "Saveas file: " + name;
    imageOut->setFileName(name);
    saveFile();
    updateTitle();
}

void ImageViewer::emailFile() {
    if (!imageOut)
        return;
    const QString attachment = mailAttachmentPath(mailFolderInstead);
    // Without the new picture the mail would carry an earlier one, or none.
    if (!imageOut->saveTo(attachment))
        return;
    const QUrl url = mailtoUrl(QString::fromLatin1(VelarinSite::mailRecipient),
                               QString::fromLatin1(VelarinSite::productPageUrl), attachment);
    qDebug().noquote() << "openUrl: " + url.toString(QUrl::FullyEncoded);
    openUrl(url);
}

void ImageViewer::print() {
    const QImage picture = scrollArea->picture();
    if (!imageOut || picture.isNull())
        return;
    if (!askPrintSetup(&printer, this))
        return;
    QPainter painter(&printer);
    const QRect area = painter.viewport();
    QSize size = picture.size();
    size.scale(area.size(), Qt::KeepAspectRatio);
    painter.setViewport(area.x(), area.y(), size.width(), size.height());
    painter.setWindow(picture.rect());
    painter.drawImage(0, 0, picture);
}

void ImageViewer::copyFileToClipboard() {
    if (imageOut)
        imageOut->copyToClipboard();
}

// ---- Batch ------------------------------------------------------------------------

void ImageViewer::batchProcess(const QStringList& files, const QString& outputDir) {
    const int count = int(files.size());
    QProgressDialog progress(tr("Processing files..."), tr("Abort"), 0, count, this);
    progress.setWindowModality(Qt::WindowModal);
    // A file keeps the event loop away for seconds: the dialog, and the window where
    // the batch question was, are drawn before the first one starts.
    constexpr int MaxExposeWaitMs = 500;
    progress.show();
    QElapsedTimer waited;
    waited.start();
    while (!(progress.windowHandle() && progress.windowHandle()->isExposed()) &&
           waited.elapsed() < MaxExposeWaitMs)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    for (int i = 0; i < count; ++i) {
        progress.setValue(i);
        progress.show();
        progress.repaint();
        if (progress.wasCanceled())
            break;
        processOneFile(files[i], outputDir);
        if (noFurtherFiles())
            break;
    }
    progress.setValue(count);
}

void ImageViewer::processOneFile(const QString& fileName, const QString& outputDir) {
    if (!loadFile(fileName))
        return;
    imageOut->moveToDir(outputDir);
    drcWidget->setTonemapOnOff(true);
    tarnwickRender();
    saveFile();
}

void ImageViewer::directoryBatchProcess() {
    const QString inputDir = askDirectory(this, tr("Select Input Folder"), settings->homeDir());
    if (inputDir.isEmpty())
        return;
    QStringList files;
    const QFileInfoList entries =
        QDir(inputDir).entryInfoList(QDir::Files | QDir::Readable | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& entry : entries)
        files << entry.absoluteFilePath();
    const QString outputDir = askDirectory(this, tr("Select Output Folder"), settings->homeDir());
    if (outputDir.isEmpty())
        return;
    batchProcess(files, outputDir);
}
