// Edge-aware variant of the detail stage: edge weights from the gradient of
// the log-luminance, a normalised recursive smoothing whose reach stops at
// edges, and the smoothings built from it.
#pragma once

#include <stdint.h>

struct EngineContext;
struct PlaneDesc;
struct ParamTable;

enum { kEdgeAwareScaleCount = 8 };

// Edge weights of `analysis` into `weights` (same size and stride), in
// [0, 1): near 1 where the log-luminance is smooth, near 0 across edges.
// Uses three rows of `rowBuffer`.
void computeEdgeWeights(const PlaneDesc& analysis, PlaneDesc& weights, PlaneDesc& rowBuffer,
                        const ParamTable& params, float sharpness);

// The normalised edge-aware filter along every row of `plane`, in place;
// rows go through in groups of eight, which take 32 w floats of `rowBuffer`.
void edgeAwareSmoothRows(PlaneDesc& plane, const PlaneDesc& weights, PlaneDesc& rowBuffer,
                         float a);

// The same filter down the columns, in strips of 16; `plane` and `weights`
// share `strideBytes`, the accumulators take 32 * height floats of `buffer`.
void edgeAwareSmoothColumns(float* plane, const float* weights, uint32_t width, uint32_t height,
                            uint32_t strideBytes, float* buffer, float a);

// Edge weights of the analysis plane into the scratch plane, then the
// analysis plane smoothed in place with a half-life of 0.75 pixel.
void edgeAwarePrefilter(EngineContext& ctx);

// The eight scales of the multi-scale smoothing for start scale s.
void edgeAwareScales(float startScale, double scales[kEdgeAwareScaleCount]);

// Rows and columns in turn at eight decreasing scales, in place.
void smoothEdgeAwareMultiScale(PlaneDesc& plane, const PlaneDesc& weights, PlaneDesc& rowBuffer,
                               float startScale);

// The basic detail stage with the base and the local deviation smoothed by
// smoothEdgeAwareMultiScale; returns the detail level.
float computeDetailPlaneEdgeAware(const PlaneDesc& analysis, PlaneDesc& gain,
                                  PlaneDesc& deviation, const PlaneDesc& weights,
                                  PlaneDesc& rowBuffer, const ParamTable& params);
