// Reduce and expand taps and the plane functions built from them.
#include "resample.h"

#include "context.h"

void reduceRowHalf(const float* src, float* dst, uint32_t n, float k) {}
void reduceRowsEdge(const float* a, const float* b, float* dst, uint32_t n, float k) {}
void subtractClampRow(float* row, uint32_t n, float c) {}
void expandRowDouble(const float* src, float* dst, uint32_t n, float k) {}
void buildQuarterPlanes(PlaneDesc& detail, PlaneDesc& black, PlaneDesc& white,
                        PlaneDesc& rowBuffer, float detailLevel) {}
void reducePlaneQuarterClamped(PlaneDesc& detail, PlaneDesc& quarter, PlaneDesc& rowBuffer,
                               float detailLevel) {}
void reducePlaneHalf(PlaneDesc& src, PlaneDesc& dst) {}
void expandPlaneDouble(const PlaneDesc& coarse, PlaneDesc& fine, float* rowBuffer) {}
