// Reduce taps (halving) and expand taps (doubling), and the plane functions
// built from them.
#pragma once

#include <stdint.h>

struct PlaneDesc;

// 4/3 in single precision: rescales the two-tap left edge to a sum of 1.
constexpr float kEdgeScale = 1.3333334f;

void reduceRowHalf(const float* src, float* dst, uint32_t n, float k);
void reduceRowsEdge(const float* a, const float* b, float* dst, uint32_t n, float k);
void subtractClampRow(float* row, uint32_t n, float c);
void expandRowDouble(const float* src, float* dst, uint32_t n, float k);

void buildQuarterPlanes(PlaneDesc& detail, PlaneDesc& black, PlaneDesc& white,
                        PlaneDesc& rowBuffer, float detailLevel);
void reducePlaneQuarterClamped(PlaneDesc& detail, PlaneDesc& quarter, PlaneDesc& rowBuffer,
                               float detailLevel);
void reducePlaneHalf(PlaneDesc& src, PlaneDesc& dst);
void expandPlaneDouble(const PlaneDesc& coarse, PlaneDesc& fine, float* rowBuffer);
