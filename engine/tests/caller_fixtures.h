// What the engine's callers hand it in these tests: an allocator that records
// every call (and can be told to fail one), and a description per pixel format.
#pragma once

#include <stdlib.h>

#include <vector>

#include "tarnwick.h"

namespace fixtures {

struct AllocCall {
    void* block;
    uint32_t size;
};

// The engine's allocator type carries no user data, so the record is global
// to the test program; each test resets it.
struct AllocRecord {
    std::vector<AllocCall> allocations;
    std::vector<void*> releases;
    int failAt = -1;  // index of the allocate call that returns null; -1: none

    void reset(int failingCall = -1) {
        allocations.clear();
        releases.clear();
        failAt = failingCall;
    }
    // Index of the allocate call that handed out block, or -1.
    int indexOf(const void* block) const {
        for (size_t i = 0; i < allocations.size(); ++i)
            if (allocations[i].block == block) return int(i);
        return -1;
    }
    std::vector<uint32_t> sizes() const {
        std::vector<uint32_t> out;
        for (const AllocCall& a : allocations) out.push_back(a.size);
        return out;
    }
    // Allocation indices of the released blocks, in release order.
    std::vector<int> releaseOrder() const {
        std::vector<int> out;
        for (void* b : releases) out.push_back(indexOf(b));
        return out;
    }
};

inline AllocRecord& record() {
    static AllocRecord r;
    return r;
}

inline void* recordingAllocate(uint32_t size) {
    AllocRecord& r = record();
    int index = int(r.allocations.size());
    void* block = index == r.failAt ? nullptr : malloc(size ? size : 1);
    r.allocations.push_back({block, size});
    return block;
}

inline void recordingRelease(void* block) {
    record().releases.push_back(block);
    free(block);
}

inline void* plainAllocate(uint32_t size) { return malloc(size ? size : 1); }
inline void plainRelease(void* block) { free(block); }

inline InitParams fullInit(int32_t maxWidth, int32_t maxHeight) {
    return InitParams{1, 0, 0, maxWidth, maxHeight, 0, plainAllocate, plainRelease};
}

// The description that selects a format code, at a size and transfer.
inline ImageDesc descFor(int32_t code, int32_t width, int32_t height,
                         int32_t transfer = VRK_TRANSFER_LINEAR) {
    struct Row {
        int32_t code, model, interleaved, extra, chroma, sample;
    };
    static const Row rows[] = {
        {VRK_FMT_RGB8, 0, 1, 0, 0, 0},    {VRK_FMT_RGBX8, 2, 1, 2, 0, 0},
        {VRK_FMT_XRGB8, 2, 1, 1, 0, 0},   {VRK_FMT_RGB16, 0, 1, 0, 0, 2},
        {VRK_FMT_RGBF, 0, 1, 0, 0, 6},    {VRK_FMT_RGBXF, 2, 1, 2, 0, 6},
        {VRK_FMT_XRGBF, 2, 1, 1, 0, 6},   {VRK_FMT_XYCC8, 3, 1, 1, 0, 0},
        {VRK_FMT_YCC444P, 1, 0, 0, 1, 0}, {VRK_FMT_YCC422P, 1, 0, 0, 2, 0},
        {VRK_FMT_YCC420P, 1, 0, 0, 3, 0},
    };
    for (const Row& r : rows)
        if (r.code == code)
            return ImageDesc{width, height, r.model, r.interleaved, r.extra, r.chroma, 2,
                             r.sample, transfer};
    return ImageDesc{width, height, -1, -1, -1, -1, -1, -1, transfer};
}

inline AnalysisDesc analysisFor(int32_t code, int32_t width, int32_t height,
                                int32_t dynamicRange = 3300,
                                int32_t transfer = VRK_TRANSFER_LINEAR) {
    return AnalysisDesc{descFor(code, width, height, transfer), dynamicRange, 4, 4};
}

const int32_t kAllFormats[] = {VRK_FMT_RGB8,    VRK_FMT_RGBX8,   VRK_FMT_XRGB8, VRK_FMT_RGB16,
                               VRK_FMT_RGBF,    VRK_FMT_RGBXF,   VRK_FMT_XRGBF, VRK_FMT_XYCC8,
                               VRK_FMT_YCC444P, VRK_FMT_YCC422P, VRK_FMT_YCC420P};

}  // namespace fixtures
