// Gain map: the soft-limited move of each pixel towards its stretched target.
#include "gain_map.h"

#include "context.h"

float computeRangeTerm(const ParamTable& params) { return 0.0f; }

void computeGainRow(const float* blackRow, const float* whiteRow, PlaneDesc& gain,
                    const PlaneDesc& analysis, uint32_t y, uint32_t n, float rangeTerm,
                    int32_t previewMode, float lowestTarget) {}

void computeGainMapFull(PlaneDesc& gain, const PlaneDesc& analysis, float* rowBuffer,
                        const PlaneDesc& black, const PlaneDesc& white,
                        const ParamTable& params, int32_t previewMode) {}

void computeGainMapDirect(PlaneDesc& gain, const PlaneDesc& analysis, const PlaneDesc& black,
                          const PlaneDesc& white, const ParamTable& params,
                          int32_t previewMode) {}
