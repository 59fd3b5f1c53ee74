// ImageViewer's engine members: the window owns the engine; it is started once, each
// new picture is analysed once, every control change renders again.
#include <QApplication>
#include <QDebug>
#include <QEvent>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "drcwidget.h"
#include "histogramwidget.h"
#include "imageviewer.h"
#include "tonecurvewidget.h"
#include "tonemapwidget.h"
#include "zelfifimg.h"
#include "zelimagedetailswidget.h"

namespace {
// Every block the engines hold, by its start, with the window whose engine asked
// for it while starting. GUI thread only, as every engine call.
struct EngineBlock {
    uint32_t size;
    const ImageViewer* owner;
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
            engineBlocks()[static_cast<char*>(block)] = {size, startingWindow};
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
}  // namespace

// The first touch of a page costs the process a fault (about 5 us here), and the
// engine's planes span some 120,000 pages: a first analysis took 1.4 s against
// 0.37 s for the next. While the window waits for the user, the pages of its
// engine's blocks are touched a slice at a time, their bytes left as they are.
class EnginePageToucher : public QObject {
public:
    explicit EnginePageToucher(ImageViewer* window) : QObject(window), window(window) {
        timer.setInterval(0);
        connect(&timer, &QTimer::timeout, this, [this] { touchSlice(); });
        window->installEventFilter(this);
    }

    void stop() {
        timer.stop();
        window->removeEventFilter(this);
    }
    bool finished() const { return done; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window && event->type() == QEvent::Show && !done)
            timer.start();
        return false;
    }

private:
    // About 5 ms of faults a pass, so the window stays responsive.
    static constexpr size_t SliceBytes = size_t(4) << 20;

    // Touches the next slice of pages, in address order, from where the last
    // slice stopped. Runs between events only, never inside an engine call.
    void touchSlice() {
        const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        size_t left = SliceBytes;
        for (auto& [start, block] : engineBlocks()) {
            char* end = start + block.size;
            if (block.owner != window || end <= next)
                continue;
            char* p = std::max(start, next);
            for (; p < end && left > 0; left -= std::min<size_t>(left, page)) {
                volatile char* byte = p;
                *byte = *byte;
                p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) & ~(page - 1)) + page);
            }
            next = p;
            if (left == 0)
                return;
        }
        done = true;
        stop();
    }

    ImageViewer* window;
    QTimer timer;
    char* next = nullptr;
    bool done = false;
};

void ImageViewer::initEngine() {
    const InitParams start = {1, 0, 0, MaxImageWidth, MaxImageHeight, 0, engineAllocate, engineFree};
    startingWindow = this;
    const int32_t result = VrkInitialise(&engineHandle, start);
    startingWindow = nullptr;
    if (result == VRK_OK) {
        enginePageToucher = new EnginePageToucher(this);
        return;
    }
    qDebug().nospace() << "VrkInitialise failed - code: " << result;
    if (result == VRK_ERR_NO_MEMORY)
        showFatalMessage("There is insufficient memory on your platform");
    showFatalMessage("This version of the tarnwick.dll is not supported on your platform");
}

void ImageViewer::closeEngine() {
    delete enginePageToucher;
    enginePageToucher = nullptr;
    if (engineHandle)
        VrkClose(engineHandle);
    engineHandle = nullptr;
}

bool ImageViewer::engineMemoryPrepared() const {
    return enginePageToucher && enginePageToucher->finished();
}

bool ImageViewer::processNewImage() {
    drcWidget->setTonemapOnOff(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);

    imageOut = new ZELFIFIMG(imageIn);
    ++documentGeneration;
    if (!imageOut->getBitmap()) {
        // Without pixels for the result there is nothing to render into.
        QApplication::restoreOverrideCursor();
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
    // The analysis touches the planes itself; a slice now would only compete.
    if (enginePageToucher)
        enginePageToucher->stop();
    imageIn->analyse(engineHandle, drcWidget->drcParams(), dynamicRange);
    tarnwickRender();

    QApplication::restoreOverrideCursor();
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
