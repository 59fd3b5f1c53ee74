// VrkDRC_Process after its checks: the stages in their fixed order.
#pragma once

#include <stdint.h>

struct EngineContext;
struct PlaneDesc;
struct ParamTable;

// Smoothing, pyramid passes and gain map (in preview mode the model's fit)
// from the analysis plane; the parameters are already converted.
void runProcessStages(EngineContext& ctx);
void runProcessPipeline(PlaneDesc& gain, PlaneDesc& analysis, PlaneDesc& black, PlaneDesc& white,
                        PlaneDesc& scratch, PlaneDesc& pyramidScratch, PlaneDesc& rowBuffer,
                        ParamTable& params, int32_t previewMode, float detailLevel);
void preparePreviewPlanes(PlaneDesc& gain, PlaneDesc& black, PlaneDesc& white,
                          float detailLevel);
