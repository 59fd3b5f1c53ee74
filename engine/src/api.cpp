// The eleven exports: each makes its checks in their fixed order, then calls
// the stages that do the work.
#include "tarnwick.h"

#include "analysis.h"
#include "context.h"
#include "formats.h"
#include "output_tables.h"
#include "params.h"
#include "pipeline.h"
#include "preview.h"
#include "render.h"

extern "C" {

TARNWICK_API int32_t VrkInitialise(EngineContext** handle, InitParams params) {
    if (params.initFlag == 0) return VRK_ERR_INIT;
    // A caller without a handle variable or allocator cannot get a context.
    if (!handle || !params.allocate || !params.deallocate) return VRK_ERR_NOT_READY;
    return initialiseContext(handle, params);
}

TARNWICK_API int32_t VrkClose(EngineContext* ctx) {
    if (!ctx) return VRK_OK;
    return closeContext(ctx);
}

TARNWICK_API int32_t VrkGetVersion(void) { return 30; }

TARNWICK_API void VrkDRC_DefaultParameters(DrcParams* params, int32_t which) {
    if (!params) return;
    ParamTable table;
    setDefaultParamTable(table);
    fillDefaultParams(*params, table, which);
}

TARNWICK_API int32_t VrkDRC_PreAnalyze(EngineContext* ctx, AnalysisDesc desc) {
    if (!ctx) return VRK_ERR_NOT_READY;
    int32_t code = validateImageDesc(*ctx, desc.image);
    if (code < 0) return VRK_ERR_FORMAT;
    const IntParamRecord& range = ctx->paramTable.dynamicRange;
    if (desc.dynamicRange < range.min || desc.dynamicRange > range.max) return VRK_ERR_RANGE;
    if (ctx->previewMode) {
        int32_t rc = checkPreviewAnalysis(*ctx, desc);
        if (rc != VRK_OK) return rc;
    }
    describeInput(*ctx, desc, code);
    return VRK_OK;
}

TARNWICK_API int32_t VrkDRC_AnalyzeBlock(EngineContext* ctx, BlockDesc block) {
    if (!ctx || !ctx->initialised) return VRK_ERR_NOT_READY;
    const FormatState& input = ctx->inputFormat;
    // Nothing described yet: there is no layout to read the block in.
    if (input.pixelFormat == 0) return VRK_OK;
    if (!blockInsideImage(block, input)) return VRK_ERR_FORMAT;
    if (ctx->previewMode) {
        samplePreviewBlock(*ctx, block);
    } else {
        readAnalysisBlock(block, ctx->analysisPlane, input);
    }
    return VRK_OK;
}

TARNWICK_API int32_t VrkDRC_PostAnalyze(EngineContext* ctx, DrcParams* params,
                                        int32_t dynamicRange) {
    if (!ctx) return VRK_ERR_NOT_READY;
    const IntParamRecord& range = ctx->paramTable.dynamicRange;
    if (dynamicRange < range.min || dynamicRange > range.max) return VRK_ERR_RANGE;
    if (!params) return VRK_ERR_RANGE;
    suggestParamsForRange(*params, dynamicRange);
    return VRK_OK;
}

TARNWICK_API int32_t VrkDRC_Process(EngineContext* ctx, DrcParams params) {
    if (!ctx || !ctx->initialised) return VRK_ERR_NOT_READY;
    int32_t rc = setProcessParams(params, ctx->paramTable);
    if (rc != VRK_OK) return rc;
    runProcessStages(*ctx);
    return VRK_OK;
}

TARNWICK_API int32_t VrkDRC_PreRender(EngineContext* ctx, ImageDesc output,
                                      const ToneCurve* curve, int32_t blend) {
    if (!ctx) return VRK_ERR_NOT_READY;
    int32_t code = validateImageDesc(*ctx, output);
    if (code < 0) return VRK_ERR_FORMAT;
    if (!ctx->deallocate || !ctx->allocate) return VRK_ERR_NOT_READY;
    // The spline needs three samples; refuse a shorter curve before anything changes.
    if (curve && (curve->count < 3 || !curve->samples)) return VRK_ERR_RANGE;
    // A failed copy left the context without a curve; until a curve comes there is
    // nothing to build a table from.
    const StoredToneCurve& stored = ctx->toneCurve;
    if (!curve && (stored.count < 3 || !stored.samples)) return VRK_ERR_RANGE;
    // An out-of-range blend is reported after the curve and tables took effect, and
    // leaves the previous factor.
    float factor;
    const bool blendInRange = convertBlend(ctx->paramTable, blend, &factor);
    int32_t rc = prepareRender(*ctx, output, code, curve);
    if (rc != VRK_OK) return rc;
    if (!blendInRange) return VRK_ERR_RANGE;
    ctx->paramTable.blendFactor.value = factor;
    return VRK_OK;
}

TARNWICK_API int32_t VrkDRC_RenderBlock(EngineContext* ctx, BlockDesc source, BlockDesc target) {
    if (!ctx || !ctx->initialised) return VRK_ERR_NOT_READY;
    if (!blockFitsScratch(*ctx, source)) return VRK_ERR_BLOCK_WIDTH;
    int32_t rc = checkRenderBlocks(*ctx, source, target);
    if (rc != VRK_OK) return rc;
    renderBlockRows(*ctx, source, target);
    return VRK_OK;
}

TARNWICK_API int32_t VrkDRC_PostRender(EngineContext* ctx, int32_t unused) { return VRK_OK; }

}  // extern "C"
