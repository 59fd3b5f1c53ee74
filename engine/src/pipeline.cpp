// VrkDRC_Process after its checks, and the pipeline that drives the stages.
#include "pipeline.h"

#include "context.h"
#include "detail.h"
#include "edge_aware.h"
#include "gain_map.h"
#include "preview.h"
#include "pyramid.h"
#include "resample.h"

void runProcessStages(EngineContext& ctx) {
    float detailLevel;
    if (ctx.paramTable.edgeAware) {
        edgeAwarePrefilter(ctx);
        detailLevel = computeDetailPlaneEdgeAware(ctx.analysisPlane, ctx.gainPlane,
                                                  ctx.deviationPlane, ctx.scratchPlane,
                                                  ctx.rowBuffer, ctx.paramTable);
    } else {
        detailLevel = computeDetailPlaneBasic(ctx.analysisPlane, ctx.gainPlane,
                                              ctx.deviationPlane, ctx.rowBuffer, ctx.paramTable);
    }
    runProcessPipeline(ctx.gainPlane, ctx.analysisPlane, ctx.blackLevelPlane, ctx.whiteLevelPlane,
                       ctx.scratchPlane, ctx.pyramidScratch, ctx.rowBuffer, ctx.paramTable,
                       ctx.previewMode, detailLevel);
    if (ctx.previewMode) fitPreviewGrid(ctx);
}

void runProcessPipeline(PlaneDesc& gain, PlaneDesc& analysis, PlaneDesc& black, PlaneDesc& white,
                        PlaneDesc& scratch, PlaneDesc& pyramidScratch, PlaneDesc& rowBuffer,
                        ParamTable& params, int32_t previewMode, float detailLevel) {
    // Filled in by the processing stages.
}

void preparePreviewPlanes(PlaneDesc& gain, PlaneDesc& black, PlaneDesc& white,
                          float detailLevel) {}
