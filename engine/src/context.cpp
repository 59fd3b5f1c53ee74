// EngineContext creation and release, and the layout of the work planes.
#include "context.h"

#include <cpuid.h>
#include <math.h>
#include <string.h>

namespace {

bool processorHasSse() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    return (edx >> 25) & 1u;
}

void setPlane(PlaneDesc& p, uint32_t w, uint32_t h) {
    p.width = w;
    p.height = h;
    p.channels = 1;
    p.stride = padRow(w);
}

// Byte sizes in 64 bits, so that a maximum size whose blocks do not fit in
// 32 bits is refused instead of wrapping.
uint64_t planeBytes64(const PlaneDesc& p) {
    return uint64_t(p.stride) * p.height * p.channels * 4u + 10u;
}

// Planes inside a shared block start on a float boundary: the 10 slack bytes
// of the plane before leave room for that.
uint64_t floatAligned(uint64_t offset) { return (offset + 3u) & ~uint64_t(3); }

float* planeAt(void* block, uint64_t offset) {
    return reinterpret_cast<float*>(static_cast<char*>(block) + offset);
}

void* obtain(EngineContext& ctx, uint64_t bytes) {
    if (bytes > 0xFFFFFFFFu) return nullptr;
    return ctx.allocate(uint32_t(bytes));
}

// A maximum size the work planes can be laid out for: not negative, and a
// row buffer (32 floats per pixel of the longer side) whose bytes fit in 32
// bits. Larger sizes fail later anyway, at the first block that does not fit.
bool maximumSizeFits(int32_t w, int32_t h) {
    if (w < 0 || h < 0) return false;
    int64_t longest = w > h ? w : h;
    return longest * 32 * 4 + 10 <= int64_t(0xFFFFFFFFu);
}

void giveBack(EngineContext& ctx, float*& block) {
    if (block) ctx.deallocate(block);
    block = nullptr;
}

}  // namespace

uint32_t padRow(uint32_t n) {
    return 16u * uint32_t(ceilf(float(n) / 16.0f));
}

uint32_t planeBytes(const PlaneDesc& plane) { return uint32_t(planeBytes64(plane)); }

void quarterSize(const PlaneDesc& plane, uint32_t* qw, uint32_t* qh) {
    *qw = plane.width / 4 + (plane.width % 4 ? 1 : 0);
    *qh = plane.height / 4 + (plane.height % 4 ? 1 : 0);
}

void setPlaneGeometry(EngineContext& ctx, uint32_t w, uint32_t h) {
    setPlane(ctx.analysisPlane, w, h);
    setPlane(ctx.gainPlane, w, h);
    setPlane(ctx.scratchPlane, w, h);
    uint32_t longest = w > h ? w : h;
    uint64_t rowLength = uint64_t(longest) * 32u;
    setPlane(ctx.rowBuffer, rowLength > 1000 ? uint32_t(rowLength) : 1000u, 1);
    if (!ctx.previewMode) {
        setPlane(ctx.deviationPlane, w, h);
        uint32_t qw, qh;
        quarterSize(ctx.analysisPlane, &qw, &qh);
        setPlane(ctx.blackLevelPlane, qw, qh);
        setPlane(ctx.whiteLevelPlane, qw, qh);
        setPlane(ctx.pyramidScratch, qw, qh);
    } else {
        // The deviation plane keeps the black-level plane's maximum-size
        // descriptor from allocateWorkBuffers.
        setPlane(ctx.blackLevelPlane, w, h);
        setPlane(ctx.whiteLevelPlane, w, h);
        setPlane(ctx.pyramidScratch, w, h);
    }
}

void carveQuarterPlanes(PlaneDesc& deviation, PlaneDesc& black, PlaneDesc& white,
                        PlaneDesc& pyramid) {
    size_t q = size_t(black.stride) * black.height;
    // Two slots each for the level planes (the second for their extra
    // halvings), one for the pyramid levels; none overlaps another.
    black.data = deviation.data;
    white.data = deviation.data + 2 * q;
    pyramid.data = deviation.data + 4 * q;
}

int32_t allocateWorkBuffers(EngineContext& ctx) {
    ctx.analysisPlane.data = static_cast<float*>(obtain(ctx, planeBytes64(ctx.analysisPlane)));
    if (!ctx.analysisPlane.data) return VRK_ERR_NO_MEMORY;

    if (ctx.previewMode) {
        PlaneDesc* order[] = {&ctx.blackLevelPlane, &ctx.whiteLevelPlane, &ctx.pyramidScratch,
                              &ctx.gainPlane, &ctx.scratchPlane, &ctx.rowBuffer};
        uint64_t total = 0;
        for (PlaneDesc* p : order) total += planeBytes64(*p);
        void* block = obtain(ctx, total);
        if (!block) return VRK_ERR_NO_MEMORY;
        uint64_t offset = 0;
        for (PlaneDesc* p : order) {
            p->data = planeAt(block, floatAligned(offset));
            offset += planeBytes64(*p);
        }
        ctx.deviationPlane = ctx.blackLevelPlane;
        return VRK_OK;
    }

    ctx.gainPlane.data = static_cast<float*>(obtain(ctx, planeBytes64(ctx.gainPlane)));
    if (!ctx.gainPlane.data) return VRK_ERR_NO_MEMORY;
    uint64_t slots = 20u * uint64_t(ctx.blackLevelPlane.stride) * ctx.blackLevelPlane.height;
    uint64_t deviationBytes = planeBytes64(ctx.deviationPlane);
    if (slots > deviationBytes) deviationBytes = slots;
    ctx.deviationPlane.data = static_cast<float*>(obtain(ctx, deviationBytes));
    if (!ctx.deviationPlane.data) return VRK_ERR_NO_MEMORY;
    carveQuarterPlanes(ctx.deviationPlane, ctx.blackLevelPlane, ctx.whiteLevelPlane,
                       ctx.pyramidScratch);

    uint64_t scratchBytes = planeBytes64(ctx.scratchPlane);
    void* block = obtain(ctx, scratchBytes + planeBytes64(ctx.rowBuffer));
    if (!block) return VRK_ERR_NO_MEMORY;
    ctx.scratchPlane.data = planeAt(block, 0);
    ctx.rowBuffer.data = planeAt(block, floatAligned(scratchBytes));
    return VRK_OK;
}

void releaseWorkBuffers(EngineContext& ctx) {
    giveBack(ctx, ctx.analysisPlane.data);
    if (ctx.previewMode) {
        giveBack(ctx, ctx.blackLevelPlane.data);
        ctx.whiteLevelPlane.data = ctx.pyramidScratch.data = ctx.gainPlane.data = nullptr;
        ctx.scratchPlane.data = ctx.rowBuffer.data = ctx.deviationPlane.data = nullptr;
        return;
    }
    giveBack(ctx, ctx.gainPlane.data);
    giveBack(ctx, ctx.deviationPlane.data);
    ctx.blackLevelPlane.data = ctx.whiteLevelPlane.data = ctx.pyramidScratch.data = nullptr;
    giveBack(ctx, ctx.scratchPlane.data);
    ctx.rowBuffer.data = nullptr;
}

namespace {

// Failure after the context was obtained: every work block obtained so far
// goes back in release order, then the context; the handle holds null.
int32_t abandonContext(EngineContext** handle, EngineContext* ctx) {
    EngineFreeFn deallocate = ctx->deallocate;
    releaseWorkBuffers(*ctx);
    deallocate(ctx);
    *handle = nullptr;
    return VRK_ERR_NO_MEMORY;
}

}  // namespace

int32_t initialiseContext(EngineContext** handle, const InitParams& params) {
    if (!processorHasSse()) return VRK_ERR_NO_SSE;

    EngineContext* ctx = static_cast<EngineContext*>(params.allocate(sizeof(EngineContext)));
    if (!ctx) {
        *handle = nullptr;
        return VRK_ERR_NO_MEMORY;
    }
    memset(ctx, 0, sizeof *ctx);
    *handle = ctx;

    ctx->initialised = 0;
    ctx->allocate = params.allocate;
    ctx->deallocate = params.deallocate;
    ctx->previewMode = params.previewMode;
    ctx->maxWidth = params.previewMode ? int32_t(kPreviewMaxWidth) : params.maxWidth;
    ctx->maxHeight = params.previewMode ? int32_t(kPreviewMaxHeight) : params.maxHeight;

    if (!maximumSizeFits(ctx->maxWidth, ctx->maxHeight)) return abandonContext(handle, ctx);
    setPlaneGeometry(*ctx, uint32_t(ctx->maxWidth), uint32_t(ctx->maxHeight));
    if (allocateWorkBuffers(*ctx) != VRK_OK) return abandonContext(handle, ctx);

    setDefaultParamTable(ctx->paramTable);

    const uint32_t count = 5;
    float* samples = static_cast<float*>(params.allocate(count * sizeof(float)));
    if (!samples) return abandonContext(handle, ctx);
    // Sample k is 1 / (count - 1) added k times: exactly 0, 0.25, ..., 1.
    float step = 1.0f / float(count - 1), level = 0.0f;
    for (uint32_t k = 0; k < count; ++k) {
        samples[k] = level;
        level += step;
    }
    ctx->toneCurve.count = count;
    ctx->toneCurve.samples = samples;

    ctx->initialised = 1;
    return VRK_OK;
}

int32_t closeContext(EngineContext* ctx) {
    EngineFreeFn deallocate = ctx->deallocate;
    releaseWorkBuffers(*ctx);
    if (ctx->toneCurve.samples) deallocate(ctx->toneCurve.samples);
    ctx->toneCurve.samples = nullptr;
    ctx->toneCurve.count = 0;
    deallocate(ctx);
    return VRK_OK;
}
