// The two morphological pyramid passes: local black and white levels.
#pragma once

#include <stdint.h>

#include "context.h"

struct ParamTable;

void runMinPyramidPass(PlaneDesc& level, const ParamTable& params, float* scratchStart,
                       float* rowBufferStart);
void runTwoPhasePyramidPass(PlaneDesc& level, const ParamTable& params, float* scratchStart,
                            float* rowBufferStart);

// Mode of a morphological step: 0 minimum, 1 maximum.
enum { kMorphMin = 0, kMorphMax = 1 };

// One level of the recursion of a pass, its coarser levels below it and the
// merge back; depth 0 is the pass's whole level, whose half goes to
// scratchStart, and each deeper half lies right after its parent.
void recursePyramidLevel(PlaneDesc& level, float* scratchStart, float* rowBufferStart,
                         int32_t mode, float oneMinusK, uint32_t depth, int32_t nonlinearMerge,
                         float k);
// The half of parent: at scratchStart, or right after the parent's samples.
PlaneDesc makeHalfPlaneDesc(const PlaneDesc& parent, float* scratchStart,
                            uint32_t placeAfterParent);
// 3 x 3 minimum or maximum of fine in place (window clipped at the borders),
// reduced into coarse; fine at least 2 x 2. Working rows: one of the fine
// stride, then three of the coarse stride.
void morphReducePlane(PlaneDesc& fine, PlaneDesc& coarse, float* rowBufferStart, int32_t mode);
// The same for a fine level of exactly two rows; saved is a fine-stride row,
// rowA and rowB coarse-stride rows.
void morphReduceShort(PlaneDesc& fine, PlaneDesc& coarse, float* saved, float* rowA,
                      float* rowB, int32_t mode, float k);
// Blends the expanded coarse level into fine: linear, or with the weight that
// grows towards 1 in dark samples. Working rows: four of the fine stride.
void mergeCoarseLevel(const PlaneDesc& coarse, PlaneDesc& fine, float* rowBufferStart,
                      float oneMinusK, int32_t nonlinearMerge, float k);
// The weight of the nonlinear blend for a fine sample v.
float nonlinearMergeWeight(float v, float k);

// Row primitives, in place, n samples, mode m.
void morphRow3(float* row, uint32_t n, int32_t mode);
void morphRows3(float* cur, const float* next, float* out, float* saved, uint32_t n,
                int32_t mode);
void morphRows2(float* cur, const float* other, float* out, float* saved, uint32_t n,
                int32_t mode);

// ln of the mean of exp(v): expf per sample, row sums in double over the
// width, row means averaged over the height, then logf.
float logMeanExp(const PlaneDesc& level);
