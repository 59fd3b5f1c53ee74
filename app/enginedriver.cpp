// ImageViewer's engine members: the window owns the engine; it is started once, each
// new picture is analysed once, every control change renders again.
#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "drcwidget.h"
#include "histogramwidget.h"
#include "imageviewer.h"
#include "loadgate.h"
#include "tonecurvewidget.h"
#include "tonemapwidget.h"
#include "zelfifimg.h"
#include "zelimagedetailswidget.h"

namespace {
// Every block the engines hold, by its start, with the window whose engine asked
// for it while starting and how much of it, from its start, has been touched
// ahead of the engine. GUI thread only, as every engine call.
struct EngineBlock {
    uint32_t size;
    const ImageViewer* owner;
    size_t touched;
};
std::map<char*, EngineBlock>& engineBlocks() {
    static std::map<char*, EngineBlock> blocks;
    return blocks;
}
// The window whose engine is being started: its work memory is taken now.
const ImageViewer* startingWindow = nullptr;

// The engine's allocator callbacks take 32-bit sizes; the C runtime's take size_t.
void* engineAllocate(uint32_t size) {
    void* block = std::malloc(size);
    if (block) {
        // A block left out of the list only misses its early touch.
        try {
            engineBlocks()[static_cast<char*>(block)] = {size, startingWindow, 0};
        } catch (const std::bad_alloc&) {
        }
    }
    return block;
}
void engineFree(void* block) {
    engineBlocks().erase(static_cast<char*>(block));
    std::free(block);
}

// Dynamic range of an 8-bit picture.
constexpr int32_t ByteDynamicRange = 3300;
// Pictures up to this size on one side are shown at actual size.
constexpr int ActualSizeLimit = 500;
// One slice of page touching between two looks at the window's events.
constexpr qint64 TouchSliceNs = 4000000;

// The first touch of a page costs the process a fault, and the engine's planes
// for the largest picture span some 120,000 pages, most of a first analysis.
// The engine lays every plane out at the picture's own size from the start of
// its block, so a picture of width x height uses about that share of each
// block. While the decoder works, the window's thread has nothing else to do:
// then that share is touched, a slice of time at a time, each page's byte read
// and written back as it was. At rest nothing is touched, so an empty window
// stays small. True while some of the share is left.
bool touchEnginePages(const ImageViewer* owner, int32_t width, int32_t height, qint64 budgetNs) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const auto padded = [](uint64_t n) { return (n + 15) / 16 * 16; };
    const uint64_t used = padded(uint64_t(width)) * uint64_t(height);
    const uint64_t whole = padded(MaxImageWidth) * MaxImageHeight;
    QElapsedTimer clock;
    clock.start();
    for (auto& [start, block] : engineBlocks()) {
        if (block.owner != owner) continue;
        const size_t share = size_t(std::min<uint64_t>(block.size, (block.size * used + whole - 1) / whole));
        for (int pages = 0; block.touched < share; ++pages) {
            if (pages % 64 == 63 && clock.nsecsElapsed() >= budgetNs) return true;
            volatile char* byte = start + block.touched;
            *byte = *byte;
            // On to the next page's start.
            block.touched += page - reinterpret_cast<uintptr_t>(start + block.touched) % page;
        }
    }
    return false;
}
}  // namespace

void ImageViewer::initEngine() {
    const InitParams start = {1, 0, 0, MaxImageWidth, MaxImageHeight, 0, engineAllocate, engineFree};
    startingWindow = this;
    const int32_t result = VrkInitialise(&engineHandle, start);
    startingWindow = nullptr;
    if (result == VRK_OK)
        return;
    qDebug().nospace() << "VrkInitialise failed - code: " << result;
    if (result == VRK_ERR_NO_MEMORY)
        showFatalMessage("There is insufficient memory on your platform");
    showFatalMessage("This version of the tarnwick.dll is not supported on your platform");
}

void ImageViewer::closeEngine() {
    if (engineHandle)
        VrkClose(engineHandle);
    engineHandle = nullptr;
}

size_t ImageViewer::engineBytesTouchedAhead() const {
    size_t touched = 0;
    for (const auto& [start, block] : engineBlocks())
        if (block.owner == this)
            touched += std::min<size_t>(block.touched, block.size);
    return touched;
}

DecoderProcess::WaitAnswer ImageViewer::waitForDecoder(int32_t width, int32_t height) {
    // Paints and exposures go on; what else comes is the gate's to decide.
    QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
    if (gate->leaving()) return DecoderProcess::WaitAnswer::Stop;
    return width > 0 && height > 0 && touchEnginePages(this, width, height, TouchSliceNs)
               ? DecoderProcess::WaitAnswer::Again
               : DecoderProcess::WaitAnswer::Rest;
}

bool ImageViewer::processNewImage() {
    drcWidget->setTonemapOnOff(false);

    imageOut = new ZELFIFIMG(imageIn);
    ++documentGeneration;
    if (!imageOut->getBitmap()) {
        // Without pixels for the result there is nothing to render into.
        qDebug().noquote() << "Null imageOut detected: " + imageIn->filePath();
        showMessage("There is insufficient memory on your platform");
        closeFile();
        return false;
    }
    updateTitle();
    displayImageOut();

    const int width = imageIn->getImageDesc().width;
    const int height = imageIn->getImageDesc().height;
    if (width <= ActualSizeLimit || height <= ActualSizeLimit)
        normalSize();
    else
        fitToWindow();
    updateActions();

    histogramIn->setBlackPoint(0.0f);
    histogramIn->setWhitePoint(255.0f);
    histogramIn->CalcHistogram(imageIn);
    detailsWidget->showImage(imageIn);

    dynamicRange = imageIn->isHDR() ? static_cast<int32_t>(imageIn->estimateSNR()) : ByteDynamicRange;
    imageIn->analyse(engineHandle, drcWidget->drcParams(), dynamicRange);
    tarnwickRender();
    return true;
}

void ImageViewer::tarnwickRender() {
    if (!imageOut || !imageOut->hasEnginePixels() || !imageIn || !imageIn->hasEnginePixels())
        return;
    const int32_t blend = drcWidget->isTonemapOn() ? drcWidget->blendValue() : 0;
    const float* toneTable = toneCurveWidget->toneTableData();
    // The engine gives the same bytes for the same inputs, and the output, its view
    // and its histogram still show them: such a request has nothing to do.
    if (lastRender.documents == documentGeneration && lastRender.blend == blend &&
        std::memcmp(lastRender.toneTable, toneTable, sizeof lastRender.toneTable) == 0)
        return;
    imageOut->render(imageIn, engineHandle, blend, toneTable);
    ++renderCount;
    lastRender.documents = documentGeneration;
    lastRender.blend = blend;
    std::memcpy(lastRender.toneTable, toneTable, sizeof lastRender.toneTable);
    emit sigImageOutUpdated(imageOut);
}

void ImageViewer::updateToneCurveBySliders() {
    toneCurveWidget->gamma = tonemapWidget->sliderValue(0);
    toneCurveWidget->brightness = tonemapWidget->sliderValue(1);
    toneCurveWidget->contrast = tonemapWidget->sliderValue(2);
    // The handles live on the 0..255 scene axis; only the low byte of the level counts.
    toneCurveWidget->setBlackClip(static_cast<int>(histogramIn->blackPoint()) & 0xFF);
    toneCurveWidget->setWhiteClip(static_cast<int>(histogramIn->whitePoint()) & 0xFF);
    toneCurveWidget->computeFromParameters();  // renders once through sigToneCurveChanged
    tarnwickRender();                          // same inputs: nothing to do
}

void ImageViewer::updateToneCurveByCurve() { tarnwickRender(); }
