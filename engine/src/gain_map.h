// Gain map: output log-luminance per pixel, stored as a linear gain.
#pragma once

#include <stdint.h>

struct PlaneDesc;
struct ParamTable;

// Log of max(dr, 3300), plus log(dr) and log of s cubed, where s moves from 0.1 towards 0.2 as
// that log rises from 8 to 13.
float computeRangeTerm(const ParamTable& params);
// Row y of `gain` holds the detail level on entry and is overwritten in place.
void computeGainRow(const float* blackRow, const float* whiteRow, PlaneDesc& gain,
                    const PlaneDesc& analysis, uint32_t y, uint32_t n, float rangeTerm,
                    int32_t previewMode, float lowestTarget);
// `rowBuffer` takes 16 qs + 8 gs floats for the two expanded level planes.
void computeGainMapFull(PlaneDesc& gain, const PlaneDesc& analysis, float* rowBuffer,
                        const PlaneDesc& black, const PlaneDesc& white,
                        const ParamTable& params, int32_t previewMode);
// Level planes here already match the gain plane's size.
void computeGainMapDirect(PlaneDesc& gain, const PlaneDesc& analysis, const PlaneDesc& black,
                          const PlaneDesc& white, const ParamTable& params,
                          int32_t previewMode);
