// Edge-aware variant of the detail stage.
#pragma once

struct EngineContext;
struct PlaneDesc;
struct ParamTable;

void edgeAwarePrefilter(EngineContext& ctx);
float computeDetailPlaneEdgeAware(const PlaneDesc& analysis, PlaneDesc& gain,
                                  PlaneDesc& deviation, const PlaneDesc& weights,
                                  PlaneDesc& rowBuffer, const ParamTable& params);
void smoothEdgeAwareMultiScale(PlaneDesc& plane, const PlaneDesc& weights, PlaneDesc& rowBuffer,
                               float startScale);
