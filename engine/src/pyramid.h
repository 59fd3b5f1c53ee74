// The two morphological pyramid passes: local black and white levels.
#pragma once

struct PlaneDesc;
struct ParamTable;

void runMinPyramidPass(PlaneDesc& level, const ParamTable& params, float* scratchStart,
                       float* rowBufferStart);
void runTwoPhasePyramidPass(PlaneDesc& level, const ParamTable& params, float* scratchStart,
                            float* rowBufferStart);
