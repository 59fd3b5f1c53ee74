// Detail plane: normalised, softly compressed local detail and its level.
#pragma once

struct PlaneDesc;
struct ParamTable;

float computeDetailPlaneBasic(const PlaneDesc& analysis, PlaneDesc& gain, PlaneDesc& deviation,
                              PlaneDesc& rowBuffer, const ParamTable& params);
