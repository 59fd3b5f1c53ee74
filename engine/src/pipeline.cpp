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
    ctx.processed = 1;
}

namespace {

enum { kChainRoom = 10 };  // levels a chain can describe

// Halvings asked for, within the room of a chain.
uint32_t chainDepth(const IntParamRecord& record) {
    uint32_t n = uint32_t(record.value);
    return n < kChainRoom - 1 ? n : kChainRoom - 1;
}

// Extra halvings of a chain's level 0; each level follows its parent's samples.
void halveChain(PlaneDesc* chain, uint32_t depth) {
    for (uint32_t i = 0; i < depth; ++i) {
        chain[i + 1] = makeHalfPlaneDesc(chain[i], nullptr, 1);
        reducePlaneHalf(chain[i], chain[i + 1]);
    }
}

// The pass result back up the chain to level 0.
void expandChain(PlaneDesc* chain, uint32_t depth, float* rowBuffer) {
    for (uint32_t j = depth; j >= 1; --j) expandPlaneDouble(chain[j], chain[j - 1], rowBuffer);
}

}  // namespace

void runProcessPipeline(PlaneDesc& gain, PlaneDesc& analysis, PlaneDesc& black, PlaneDesc& white,
                        PlaneDesc& scratch, PlaneDesc& pyramidScratch, PlaneDesc& rowBuffer,
                        ParamTable& params, int32_t previewMode, float detailLevel) {
    PlaneDesc blackChain[kChainRoom], whiteChain[kChainRoom];
    blackChain[0] = black;
    whiteChain[0] = white;
    // Preview mode works on the thumbnail and halves nothing.
    const uint32_t nb = previewMode ? 0 : chainDepth(params.blackLevelReductions);
    const uint32_t nw = previewMode ? 0 : chainDepth(params.whiteLevelReductions);

    // Level planes: the clamped detail, at quarter size or as it is.
    if (previewMode)
        preparePreviewPlanes(gain, black, white, detailLevel);
    else
        buildQuarterPlanes(gain, black, white, rowBuffer, detailLevel);
    halveChain(blackChain, nb);
    halveChain(whiteChain, nw);

    // Local black level, then local white level, each on its deepest level.
    runMinPyramidPass(blackChain[nb], params, pyramidScratch.data, rowBuffer.data);
    runTwoPhasePyramidPass(whiteChain[nw], params, pyramidScratch.data, rowBuffer.data);
    expandChain(blackChain, nb, rowBuffer.data);
    expandChain(whiteChain, nw, rowBuffer.data);

    if (params.edgeAware && previewMode) {
        smoothEdgeAwareMultiScale(black, scratch, rowBuffer, 0.075f);
        smoothEdgeAwareMultiScale(white, scratch, rowBuffer, 0.075f);
    }

    if (previewMode)
        computeGainMapDirect(gain, analysis, black, white, params, previewMode);
    else
        computeGainMapFull(gain, analysis, rowBuffer.data, black, white, params, previewMode);
}

void preparePreviewPlanes(PlaneDesc& gain, PlaneDesc& black, PlaneDesc& white,
                          float detailLevel) {
    for (uint32_t y = 0; y < gain.height; ++y) {
        float* g = rowOf(gain, y);
        subtractClampRow(g, gain.width, detailLevel);
        float* b = rowOf(black, y);
        float* w = rowOf(white, y);
        for (uint32_t x = 0; x < gain.width; ++x) b[x] = w[x] = g[x];
    }
}
