// ImageViewer's file slots: open, recent files, drop, paste, close, save, mail,
// print, copy and batch.
#include <QDebug>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QMimeData>

#include "histogramwidget.h"
#include "imageviewer.h"
#include "zelfifimg.h"

bool ImageViewer::loadFile(QString fileName) {
    closeFile();
    if (fileName.isEmpty()) {
        showMessage(tr("File %1 is not a valid filename").arg(fileName));
        return false;
    }
    imageIn = new ZELFIFIMG(fileName);
    if (imageIn->getBitmap()) {
        addToRecentFiles(fileName);
        return processNewImage();
    }
    qDebug().noquote().nospace() << "Null imageIn detected: " << fileName;
    return false;
}

bool ImageViewer::loadFile(const char* fileName) {
    return loadFile(QFile::decodeName(fileName));
}

void ImageViewer::openFiles() {
    const QStringList files = QFileDialog::getOpenFileNames(
        this, tr("Open File"), QString(),
        tr("All Images (*.hdr *.exr *.jpg *.jpeg *.jpe *.tif *.tiff *.tga *.vda *.icb *.vst *.gif *.png *.pcd *.pcx "
           "*.jpf *.jpx *.jp2 *.j2c *.j2k *.jpc);;All HDR Images (*.hdr *.exr);;All Files (*.*)"));
    if (!files.isEmpty()) loadFile(files.first());
}

void ImageViewer::loadRecentFile() {}
void ImageViewer::addToRecentFiles(const QString&) {}
void ImageViewer::updateRecentFileActions() {}

void ImageViewer::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void ImageViewer::dropEvent(QDropEvent* event) {
    openDroppedUrls(event->mimeData());
    event->acceptProposedAction();
}

void ImageViewer::openDroppedUrls(const QMimeData*) {}

bool ImageViewer::pasteFromClipboard() { return false; }

void ImageViewer::closeFile() {
    delete imageIn;
    delete imageOut;
    imageIn = nullptr;
    imageOut = nullptr;
    updateActions();
    histogramIn->clear();
    histogramOut->clear();
    updateTitle();
}

void ImageViewer::saveFile() {
    if (imageOut) imageOut->save();
}

void ImageViewer::saveasFile() {}
void ImageViewer::emailFile() {}
void ImageViewer::print() {}

void ImageViewer::copyFileToClipboard() {
    if (imageOut) imageOut->copyToClipboard();
}

void ImageViewer::batchProcess(const QStringList&, const QString&) {}
void ImageViewer::processOneFile(const QString&, const QString&) {}
void ImageViewer::directoryBatchProcess() {}
