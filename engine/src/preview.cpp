// Preview mode: thumbnail sampling, the slice-grid fit and its evaluation.
#include "preview.h"

#include "context.h"

int32_t checkPreviewAnalysis(const EngineContext& ctx, const AnalysisDesc& desc) {
    return VRK_OK;
}

void computePreviewSize(EngineContext& ctx, uint32_t* thumbHeight, uint32_t* thumbWidth) {
    *thumbHeight = 1;
    *thumbWidth = 1;
}

void allocateGridSlices(PreviewGrid& grid, int32_t* lowestSlice, int32_t* sliceCount,
                        float* base, int32_t dynamicRange) {}

void buildPreviewTables(PreviewGrid& grid, PreviewTables& tables, int32_t imageHeight,
                        int32_t imageWidth) {}

void samplePreviewBlock(EngineContext& ctx, const BlockDesc& block) {}

void fitPreviewGrid(EngineContext& ctx) {}

void previewGainsRow(const EngineContext& ctx, const BlockDesc& source, int32_t row,
                     float* gains) {}
