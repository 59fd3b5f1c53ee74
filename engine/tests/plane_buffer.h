// Test planes with guard samples: a plane laid out inside a larger block whose
// other samples hold a sentinel, so a write outside the plane shows.
#pragma once

#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "context.h"

// Copying is disabled because desc.data points into mem_, so a copy would alias the source's
// storage. The plane sits guard_ floats into a sentinel-filled vector, with 64 more floats after
// the last row.
class PlaneBuffer {
public:
    // outsideUntouched compares against this value bit for bit, so a write of any other value
    // outside the plane shows.
    static constexpr float kSentinel = -12345.5f;

    // offset shifts the first sample off a 16-byte boundary.
    PlaneBuffer(uint32_t width, uint32_t height, uint32_t offset = 0, uint32_t stride = 0)
        : guard_(64 + offset) {
        desc.width = width;
        desc.height = height;
        desc.channels = 1;
        // The default stride rounds width up to a multiple of 16 samples (width 20 gives 32).
        // Width 0 rounds to 0, which the next line replaces with 16.
        desc.stride = stride ? stride : (width + 15u) / 16u * 16u;
        if (desc.stride == 0) desc.stride = 16;
        // The size covers the leading guard, every row at full stride, a 64-float tail, and 16
        // spare floats so that alignedBase can move the start up to 3 floats forward and still
        // fit.
        mem_.assign(guard_ + size_t(desc.stride) * height + 64 + 16, kSentinel);
        // With offset 0 the guard is 64 floats (256 bytes) past a 16-byte boundary, so the first
        // sample is aligned. Each unit of offset moves it one float further.
        desc.data = alignedBase() + guard_;
    }
    PlaneBuffer(const PlaneBuffer&) = delete;
    PlaneBuffer& operator=(const PlaneBuffer&) = delete;

    float& at(uint32_t x, uint32_t y) { return desc.data[size_t(y) * desc.stride + x]; }
    float at(uint32_t x, uint32_t y) const { return desc.data[size_t(y) * desc.stride + x]; }
    float* row(uint32_t y) { return desc.data + size_t(y) * desc.stride; }

    template <class F>
    void fill(F f) {
        for (uint32_t y = 0; y < desc.height; ++y)
            for (uint32_t x = 0; x < desc.width; ++x) at(x, y) = f(x, y);
    }
    void fillRandom(uint32_t seed, float lo, float hi) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> dist(lo, hi);
        fill([&](uint32_t, uint32_t) { return dist(gen); });
    }
    void copyFrom(const PlaneBuffer& o) {
        for (uint32_t y = 0; y < desc.height; ++y)
            for (uint32_t x = 0; x < desc.width; ++x) at(x, y) = o.at(x, y);
    }
    std::vector<float> samples() const {
        std::vector<float> v;
        for (uint32_t y = 0; y < desc.height; ++y)
            for (uint32_t x = 0; x < desc.width; ++x) v.push_back(at(x, y));
        return v;
    }

    // True while every sample outside the w x h samples (row padding
    // included) still holds the sentinel.
    bool outsideUntouched() const {
        // The walk starts at the aligned base, so the up to 3 floats that alignedBase skipped at
        // the front of mem_ are never checked.
        const float* base = desc.data - guard_;
        size_t total = mem_.size() - size_t(alignedBase() - mem_.data());
        for (size_t i = 0; i < total; ++i) {
            const float* p = base + i;
            // Samples at or past the first sample map to (x, y) by stride. Only x < width and y <
            // height are skipped, so the row padding between width and stride must also still hold
            // the sentinel.
            if (p >= desc.data) {
                size_t k = size_t(p - desc.data);
                size_t y = k / desc.stride, x = k % desc.stride;
                if (y < desc.height && x < desc.width) continue;
            }
            // The comparison is by bytes rather than by ==, so it matches exactly the bit pattern
            // that was filled in.
            if (memcmp(p, &kSentinel, sizeof(float)) != 0) return false;
        }
        return true;
    }

    PlaneDesc desc;

private:
    float* alignedBase() {
        uintptr_t p = reinterpret_cast<uintptr_t>(mem_.data());
        // Rounds the vector's address up to the next 16-byte boundary, in floats. For example, an
        // address ending in 0x8 needs (16 - 8) & 15 = 8 bytes, which is 2 floats.
        return mem_.data() + ((16 - (p & 15)) & 15) / 4;
    }
    // The const overload reuses the non-const one; that one only reads the vector's address.
    const float* alignedBase() const { return const_cast<PlaneBuffer*>(this)->alignedBase(); }

    size_t guard_;
    std::vector<float> mem_;
};
