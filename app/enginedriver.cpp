// ImageViewer's engine members and the document's engine operations: the engine is
// started once, each new picture is analysed once, every control change renders again.
#include <QApplication>
#include <QDebug>

#include <algorithm>
#include <cfloat>
#include <cstdlib>

#include "drcwidget.h"
#include "histogramwidget.h"
#include "imageviewer.h"
#include "tonecurvewidget.h"
#include "tonemapwidget.h"
#include "zelfifimg.h"
#include "zelimagedetailswidget.h"

EngineContext* engineHandle = nullptr;

namespace {
// The engine's allocator callbacks take 32-bit sizes; the C runtime's take size_t.
void* engineAllocate(uint32_t size) { return std::malloc(size); }
void engineFree(void* block) { std::free(block); }

// Dynamic range of an 8-bit picture.
constexpr int32_t ByteDynamicRange = 3300;
// Pictures up to this size on one side are shown at actual size.
constexpr int ActualSizeLimit = 500;
constexpr int ToneTableSize = 256;

// A document the engine may read or write: pixels in one of the two engine forms.
bool hasEnginePixels(const ZELFIFIMG* image) {
    return image && image->getBitmap() && image->pixelFormatCode() != PIXEL_NONE;
}
}  // namespace

void ImageViewer::initEngine() {
    const InitParams start = {1, 0, 0, MaxImageWidth, MaxImageHeight, 0, engineAllocate, engineFree};
    const int32_t result = VrkInitialise(&engineHandle, start);
    if (result == VRK_OK)
        return;
    qDebug().nospace() << "VrkInitialise failed - code: " << result;
    if (result == VRK_ERR_NO_MEMORY)
        showFatalMessage("There is insufficient memory on your platform");
    showFatalMessage("This version of the tarnwick.dll is not supported on your platform");
}

bool ImageViewer::processNewImage() {
    drcWidget->setTonemapOnOff(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);

    imageOut = new ZELFIFIMG(imageIn);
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
    imageIn->analyse(engineHandle, drcWidget->drcParams(), dynamicRange);
    tarnwickRender();

    QApplication::restoreOverrideCursor();
    return true;
}

void ImageViewer::tarnwickRender() {
    if (!hasEnginePixels(imageOut) || !hasEnginePixels(imageIn))
        return;
    const int32_t blend = drcWidget->isTonemapOn() ? drcWidget->blendValue() : 0;
    imageOut->render(imageIn, engineHandle, blend, toneCurveWidget->toneTableData());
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
    tarnwickRender();
}

void ImageViewer::updateToneCurveByCurve() { tarnwickRender(); }

// ---- Document operations ----------------------------------------------------------

float ZELFIFIMG::estimateSNR() const {
    float minimum[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    if (pixelFormatCode() == PIXEL_RGBF) {
        const unsigned width = FreeImage_GetWidth(bitmap);
        const unsigned height = FreeImage_GetHeight(bitmap);
        for (unsigned y = 0; y < height; ++y) {
            const float* pixel = reinterpret_cast<const float*>(FreeImage_GetScanLine(bitmap, int(y)));
            for (unsigned x = 0; x < width; ++x, pixel += 3) {
                for (int c = 0; c < 3; ++c) {
                    const float v = pixel[c];
                    if (v < minimum[c] && v > 0.0f)
                        minimum[c] = v;
                }
            }
        }
    }
    const float smallest = std::min(minimum[0], std::min(minimum[1], minimum[2]));
    float range = 1.0f / smallest;
    if (range < 2.0f)
        range = 2.0f;
    if (range > 1e9f)
        range = 1e9f;
    qDebug().nospace() << "SNR Calculated : " << range;
    return range;
}

void ZELFIFIMG::analyse(EngineContext* context, DrcParams params, int32_t dynamicRange) {
    if (!hasEnginePixels(this)) {
        qDebug().noquote() << "Analysis skipped: the document holds no engine pixels";
        return;
    }
    const AnalysisDesc desc = {imageDesc, dynamicRange, 4, 4};
    int32_t result = VrkDRC_PreAnalyze(context, desc);
    if (result != VRK_OK)
        qDebug().nospace() << "VrkDRC_PreAnalyzeBlock failed: " << result;
    result = VrkDRC_AnalyzeBlock(context, wholeBlock);
    if (result != VRK_OK)
        qDebug().nospace() << "VrkDRC_AnalyzeBlock failed: " << result;
    result = VrkDRC_PostAnalyze(context, &params, dynamicRange);
    if (result != VRK_OK)
        qDebug().nospace() << "VrkDRC_PostAnalyze failed: " << result;
    result = VrkDRC_Process(context, params);
    if (result != VRK_OK)
        qDebug().nospace() << "VrkDRC_Process failed: " << result;
}

void ZELFIFIMG::render(const ZELFIFIMG* input, EngineContext* context, int32_t blend,
                       const float* toneTable) {
    // Both blocks must have pixel memory and describe the same rectangle.
    if (!hasEnginePixels(this) || pixelFormatCode() != PIXEL_BGRA8 || !hasEnginePixels(input) ||
        input->wholeBlock.width != wholeBlock.width || input->wholeBlock.height != wholeBlock.height)
        return;
    const ToneCurve curve = {ToneTableSize, toneTable};
    VrkDRC_PreRender(context, imageDesc, &curve, blend);
    VrkDRC_RenderBlock(context, input->wholeBlock, wholeBlock);
    VrkDRC_PostRender(context, 0);
}
