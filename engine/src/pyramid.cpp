// The minimum pyramid pass and the two-phase (maximum, then minimum) pass.
#include "pyramid.h"

#include "context.h"

void runMinPyramidPass(PlaneDesc& level, const ParamTable& params, float* scratchStart,
                       float* rowBufferStart) {}
void runTwoPhasePyramidPass(PlaneDesc& level, const ParamTable& params, float* scratchStart,
                            float* rowBufferStart) {}
