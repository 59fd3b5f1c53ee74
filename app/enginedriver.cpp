// ImageViewer's and ZELFIFIMG's side of the engine: start, analysis of each new
// picture, and rendering on every change of a control.
#include <QApplication>
#include <QDebug>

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
void* engineAllocate(uint32_t size) { return std::malloc(size); }
void engineFree(void* block) { std::free(block); }

// The dynamic range of 8-bit pictures, and the bounds of any other.
constexpr int32_t Dynamic8Bit = 3300;
constexpr float MinDynamicRange = 2.0f;
constexpr float MaxDynamicRange = 1e9f;
// Pictures this small on either side are shown at their own size.
constexpr unsigned ActualSizeLimit = 500;
}  // namespace

void ImageViewer::initEngine() {
    const InitParams start = {1, 0, 0, MaxImageWidth, MaxImageHeight, 0, engineAllocate, engineFree};
    const int32_t result = VrkInitialise(&engineHandle, start);
    if (result == VRK_OK) return;
    qDebug().nospace() << "VrkInitialise failed - code: " << result;
    if (result == VRK_ERR_NO_MEMORY) showFatalMessage("There is insufficient memory on your platform");
    showFatalMessage("This version of the tarnwick.dll is not supported on your platform");
}

bool ImageViewer::processNewImage() {
    drcWidget->setTonemapOnOff(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    imageOut = new ZELFIFIMG(imageIn);
    updateTitle();
    displayImageOut();
    FIBITMAP* input = imageIn->getBitmap();
    if (FreeImage_GetWidth(input) <= ActualSizeLimit || FreeImage_GetHeight(input) <= ActualSizeLimit)
        normalSize();
    else
        fitToWindow();
    updateActions();
    histogramIn->setBlackPoint(0.0f);
    histogramIn->setWhitePoint(255.0f);
    histogramIn->CalcHistogram(imageIn);
    detailsWidget->showImage(imageIn);
    dynamicRange = imageIn->isHDR() ? int32_t(imageIn->estimateSNR()) : Dynamic8Bit;
    imageIn->analyse(engineHandle, drcWidget->drcParams(), dynamicRange);
    tarnwickRender();
    QApplication::restoreOverrideCursor();
    return true;
}

void ImageViewer::tarnwickRender() {
    if (!imageOut || !imageIn) return;
    // An output without pixel memory is never handed to the engine.
    if (!imageOut->getBitmap()) return;
    const int32_t blend = drcWidget->isTonemapOn() ? drcWidget->blendValue() : 0;
    imageOut->render(imageIn, engineHandle, blend, toneCurveWidget->toneTableData());
    emit sigImageOutUpdated(imageOut);
}

void ImageViewer::updateToneCurveBySliders() {
    toneCurveWidget->gamma = tonemapWidget->sliderValue(0);
    toneCurveWidget->brightness = tonemapWidget->sliderValue(1);
    toneCurveWidget->contrast = tonemapWidget->sliderValue(2);
    toneCurveWidget->setBlackClip(int(histogramIn->blackPoint()) & 0xFF);
    toneCurveWidget->setWhiteClip(int(histogramIn->whitePoint()) & 0xFF);
    toneCurveWidget->computeFromParameters();
    tarnwickRender();
}

void ImageViewer::updateToneCurveByCurve() {
    tarnwickRender();
}

float ZELFIFIMG::estimateSNR() const {
    float minimum[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    const unsigned width = FreeImage_GetWidth(bitmap);
    const unsigned height = FreeImage_GetHeight(bitmap);
    for (unsigned y = 0; y < height; ++y) {
        const float* s = reinterpret_cast<const float*>(FreeImage_GetScanLine(bitmap, int(y)));
        for (unsigned x = 0; x < 3 * width; x += 3)
            for (int c = 0; c < 3; ++c)
                if (s[x + c] < minimum[c] && s[x + c] > 0.0f) minimum[c] = s[x + c];
    }
    float m = minimum[0] < minimum[1] ? minimum[0] : minimum[1];
    m = m < minimum[2] ? m : minimum[2];
    float r = 1.0f / m;
    if (r < MinDynamicRange) r = MinDynamicRange;
    if (r > MaxDynamicRange) r = MaxDynamicRange;
    qDebug().nospace() << "SNR Calculated : " << r;
    return r;
}

void ZELFIFIMG::analyse(EngineContext* context, DrcParams params, int32_t range) {
    const AnalysisDesc analysis = {imageDesc, range, 4, 4};
    int32_t result = VrkDRC_PreAnalyze(context, analysis);
    if (result != VRK_OK) qDebug().nospace() << "VrkDRC_PreAnalyzeBlock failed: " << result;
    result = VrkDRC_AnalyzeBlock(context, wholeBlock);
    if (result != VRK_OK) qDebug().nospace() << "VrkDRC_AnalyzeBlock failed: " << result;
    result = VrkDRC_PostAnalyze(context, &params, range);
    if (result != VRK_OK) qDebug().nospace() << "VrkDRC_PostAnalyze failed: " << result;
    result = VrkDRC_Process(context, params);
    if (result != VRK_OK) qDebug().nospace() << "VrkDRC_Process failed: " << result;
}

void ZELFIFIMG::render(const ZELFIFIMG* input, EngineContext* context, int32_t blend, const float* toneTable) {
    const ToneCurve curve = {256, toneTable};
    VrkDRC_PreRender(context, imageDesc, &curve, blend);
    VrkDRC_RenderBlock(context, input->wholeBlock, wholeBlock);
    VrkDRC_PostRender(context, 0);
}
