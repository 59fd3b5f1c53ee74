// Detail plane: base, detail and local deviation of the log-luminance.
#include "detail.h"

#include "context.h"

float computeDetailPlaneBasic(const PlaneDesc& analysis, PlaneDesc& gain, PlaneDesc& deviation,
                              PlaneDesc& rowBuffer, const ParamTable& params) {
    return 0.0f;
}
