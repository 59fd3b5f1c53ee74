// The engine context: every piece of state, the work planes and their memory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include "tarnwick.h"
#include "formats.h"
#include "output_tables.h"
#include "params.h"
#include "preview.h"

// One single-precision plane; sample (x, y) is data[y * stride + x].
struct PlaneDesc {
    uint32_t width;
    uint32_t height;
    uint32_t channels;  // always 1
    uint32_t stride;    // floats a row, a multiple of 16
    float* data;
};

// Row y of a plane.
inline float* rowOf(const PlaneDesc& p, uint32_t y) { return p.data + size_t(y) * p.stride; }

struct EngineContext {
    int32_t initialised;
    int32_t previewMode;
    int32_t maxWidth;
    int32_t maxHeight;
    EngineAllocFn allocate;
    EngineFreeFn deallocate;
    FormatState inputFormat;
    FormatState outputFormat;
    StoredToneCurve toneCurve;
    ThumbGeometry thumbGeometry;
    PreviewGrid previewGrid;
    PlaneDesc analysisPlane;
    PlaneDesc gainPlane;
    PlaneDesc blackLevelPlane;
    PlaneDesc whiteLevelPlane;
    PlaneDesc scratchPlane;
    PlaneDesc pyramidScratch;
    PlaneDesc rowBuffer;
    PlaneDesc deviationPlane;
    ParamTable paramTable;
    // Set by the first VrkDRC_Process: until then the gain plane (in preview
    // mode the model) holds nothing a stage wrote, and rendering is refused.
    int32_t processed;
};

enum { kPreviewMaxWidth = 160, kPreviewMaxHeight = 120 };

// 16 * ceil(n / 16), the padded row length.
uint32_t padRow(uint32_t n);
// Bytes of a plane's memory: stride * height * channels * 4 + 10.
uint32_t planeBytes(const PlaneDesc& plane);
void quarterSize(const PlaneDesc& plane, uint32_t* qw, uint32_t* qh);

int32_t initialiseContext(EngineContext** handle, const InitParams& params);
void setPlaneGeometry(EngineContext& ctx, uint32_t width, uint32_t height);
int32_t allocateWorkBuffers(EngineContext& ctx);
void carveQuarterPlanes(PlaneDesc& deviation, PlaneDesc& black, PlaneDesc& white,
                        PlaneDesc& pyramid);
void releaseWorkBuffers(EngineContext& ctx);
int32_t closeContext(EngineContext* ctx);
