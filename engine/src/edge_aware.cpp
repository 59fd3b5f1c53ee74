// Edge-aware variant of the detail stage.
#include "edge_aware.h"

#include "context.h"
#include "detail.h"

void edgeAwarePrefilter(EngineContext& ctx) {}

float computeDetailPlaneEdgeAware(const PlaneDesc& analysis, PlaneDesc& gain,
                                  PlaneDesc& deviation, const PlaneDesc& weights,
                                  PlaneDesc& rowBuffer, const ParamTable& params) {
    // Until the variant lands the basic stage stands in for it.
    return computeDetailPlaneBasic(analysis, gain, deviation, rowBuffer, params);
}

void smoothEdgeAwareMultiScale(PlaneDesc& plane, const PlaneDesc& weights, PlaneDesc& rowBuffer,
                               float startScale) {}
