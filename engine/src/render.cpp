// Block rendering: conversion of each source row to gained linear light, then
// encoding into the target row.
#include "render.h"

#include <string.h>
#include <emmintrin.h>

#include "analysis.h"
#include "context.h"
#include "formats.h"
#include "output_tables.h"
#include "preview.h"

namespace {

// ---- Sample access and colour conversions ------------------------------------------

inline float loadFloat(const uint8_t* p) {
    float f;
    memcpy(&f, p, sizeof f);  // caller rows need not keep float alignment
    return f;
}

inline uint32_t loadU16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline int32_t clampByte(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

struct Rgb {
    int32_t r, g, b;
};

// Full-range YCbCr to R, G, B in 0..255 (">>" rounds toward minus infinity).
inline Rgb fullRangeToRgb(int32_t y, int32_t cb, int32_t cr) {
    return {clampByte(y + ((cr * 359 - 45952) >> 8)),
            clampByte(y - ((cb * 22556 + cr * 46698 - 8864512) >> 16)),
            clampByte(y + ((cb * 454 - 58112) >> 8))};
}

// Studio-range (BT.601) YCbCr to R, G, B in 0..255.
inline Rgb studioRangeToRgb(int32_t y, int32_t cbByte, int32_t crByte) {
    int32_t cb = cbByte - 128, cr = crByte - 128, luma = 298 * y - 4640;
    return {clampByte((luma + 409 * cr) >> 8), clampByte((luma - 100 * cb - 208 * cr) >> 8),
            clampByte((luma + 516 * cb) >> 8)};
}

inline void rgbToFullRange(const Rgb& c, uint8_t* ycc) {
    ycc[0] = uint8_t((19518 * c.r + 38319 * c.g + 7441 * c.b) >> 16);
    ycc[1] = uint8_t(((32768 * c.b - 11015 * c.r - 21626 * c.g) >> 16) + 128);
    ycc[2] = uint8_t(((32768 * c.r - 27332 * c.g - 5309 * c.b) >> 16) + 128);
}

inline uint8_t studioLuma(const Rgb& c) {
    return uint8_t(((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16);
}
inline uint8_t studioCb(const Rgb& c) {
    return uint8_t(((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8) + 128);
}
inline uint8_t studioCr(const Rgb& c) {
    return uint8_t(((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128);
}

inline Rgb encodeRgb8(const EncodeTable& t, const float* w) {
    return {encodeLevel8(t, w[0]), encodeLevel8(t, w[1]), encodeLevel8(t, w[2])};
}

// Three linear values of a pixel, times its gain factor.
inline void storeGained(float* w, float m, float a, float b, float c) {
    w[0] = a * m;
    w[1] = b * m;
    w[2] = c * m;
}

// ---- Four-wide pieces --------------------------------------------------------------

// Gain factors of four pixels, each formed in double precision and rounded once.
inline __m128 gainFactor4(const float* gains, __m128d blend) {
    const __m128d one = _mm_set1_pd(1.0);
    __m128 g = _mm_loadu_ps(gains);
    __m128d lo = _mm_cvtps_pd(g), hi = _mm_cvtps_pd(_mm_movehl_ps(g, g));
    lo = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(lo, one), blend), one);
    hi = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(hi, one), blend), one);
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

// Twelve linear values of four pixels (three vectors, pixel-interleaved) times each
// pixel's factor, into the work row.
inline void storeGainedFour(float* w, __m128 m, __m128 v0, __m128 v1, __m128 v2) {
    _mm_storeu_ps(w, _mm_mul_ps(v0, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 0, 0))));
    _mm_storeu_ps(w + 4, _mm_mul_ps(v1, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 2, 1, 1))));
    _mm_storeu_ps(w + 8, _mm_mul_ps(v2, _mm_shuffle_ps(m, m, _MM_SHUFFLE(3, 3, 3, 2))));
}

// 12-bit positions of four work values clamped into [0, 1): the 8-bit encoder's
// segment and the next six bits, as encodeLevel8 forms them. maxps puts 0 for NaN.
inline __m128i levelPositions4(__m128 x) {
    x = _mm_max_ps(x, _mm_setzero_ps());
    x = _mm_min_ps(x, _mm_set1_ps(kBelowOne));
    return _mm_cvttps_epi32(_mm_mul_ps(x, _mm_set1_ps(4096.0f)));
}

}  // namespace

// ---- Conversion family ---------------------------------------------------------------

namespace {

// The four-wide body of applyGainRowRgb8 for a pixel step known at compile time (what
// the constant offsets bought: 0.87 to 0.77 ns a pixel).
template <uint32_t Step>
uint32_t gainRowRgb8Body(const float* gains, const uint8_t* s, float* work, const float* t,
                         uint32_t count, float blend) {
    __m128d b = _mm_set1_pd(double(blend));
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128 m = gainFactor4(gains + i, b);
        const uint8_t* p = s + size_t(i) * Step;
        __m128 v0 = _mm_setr_ps(t[p[0]], t[p[1]], t[p[2]], t[p[Step]]);
        __m128 v1 = _mm_setr_ps(t[p[Step + 1]], t[p[Step + 2]], t[p[2 * Step]], t[p[2 * Step + 1]]);
        __m128 v2 = _mm_setr_ps(t[p[2 * Step + 2]], t[p[3 * Step]], t[p[3 * Step + 1]],
                                t[p[3 * Step + 2]]);
        storeGainedFour(work + 3 * size_t(i), m, v0, v1, v2);
    }
    return i;
}

}  // namespace

// Measured on 512-pixel pieces in the first-level cache: 0.77 ns a pixel four-wide,
// 0.92 scalar.
void applyGainRowRgb8(const float* gains, const uint8_t* src, float* work,
                      const LookupTable& table, uint32_t count, uint32_t step, uint32_t first,
                      float blend, RowPath path) {
    const float* t = table.entries;
    const uint8_t* s = src + first;
    uint32_t i = 0;
    if (path == RowPath::Vector)
        i = step == 4 ? gainRowRgb8Body<4>(gains, s, work, t, count, blend)
                      : gainRowRgb8Body<3>(gains, s, work, t, count, blend);
    for (; i < count; ++i) {
        const uint8_t* p = s + size_t(i) * step;
        storeGained(work + 3 * size_t(i), gainFactor(gains[i], blend), t[p[0]], t[p[1]],
                    t[p[2]]);
    }
}

void applyGainRowRgb16(const float* gains, const uint8_t* src, float* work,
                       const LookupTable& table, uint32_t count, uint32_t step, uint32_t first,
                       float blend) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = src + 2 * (size_t(i) * step + first);
        storeGained(work + 3 * size_t(i), gainFactor(gains[i], blend),
                    readRender16(table, loadU16(p)), readRender16(table, loadU16(p + 2)),
                    readRender16(table, loadU16(p + 4)));
    }
}

void applyGainRowFloat(const float* gains, const uint8_t* src, float* work,
                       const LookupTable& table, uint32_t count, uint32_t step, uint32_t first,
                       int32_t transfer, float blend, RowPath path) {
    if (transfer == VRK_TRANSFER_SRGB) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* p = src + 4 * (size_t(i) * step + first);
            storeGained(work + 3 * size_t(i), gainFactor(gains[i], blend),
                        readRenderFloat(table, loadFloat(p)),
                        readRenderFloat(table, loadFloat(p + 4)),
                        readRenderFloat(table, loadFloat(p + 8)));
        }
        return;
    }
    uint32_t i = 0;
    if (path == RowPath::Vector && step == 3) {
        // Three floats a pixel: four pixels are three vectors, in the work row's order
        // (measured in the first-level cache: 0.53 ns a pixel, 0.90 scalar).
        __m128d b = _mm_set1_pd(double(blend));
        for (; i + 4 <= count; i += 4) {
            __m128 m = gainFactor4(gains + i, b);
            const uint8_t* p = src + 12 * size_t(i);
            storeGainedFour(work + 3 * size_t(i), m, _mm_loadu_ps(reinterpret_cast<const float*>(p)),
                            _mm_loadu_ps(reinterpret_cast<const float*>(p + 16)),
                            _mm_loadu_ps(reinterpret_cast<const float*>(p + 32)));
        }
    }
    for (; i < count; ++i) {
        const uint8_t* p = src + 4 * (size_t(i) * step + first);
        storeGained(work + 3 * size_t(i), gainFactor(gains[i], blend), loadFloat(p),
                    loadFloat(p + 4), loadFloat(p + 8));
    }
}

void applyGainRowXycc8(const float* gains, const uint8_t* src, float* work,
                       const LookupTable& table, uint32_t count, uint32_t step, uint32_t first,
                       float blend) {
    const float* t = table.entries;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = src + size_t(i) * step + first;
        Rgb c = fullRangeToRgb(p[0], p[1], p[2]);
        storeGained(work + 3 * size_t(i), gainFactor(gains[i], blend), t[c.r], t[c.g], t[c.b]);
    }
}

void applyGainRowYccPlanar(const float* gains, const uint8_t* y, const uint8_t* cb,
                           const uint8_t* cr, float* work, const LookupTable& table,
                           uint32_t count, int32_t chromaLayout, uint32_t phase, float blend) {
    const float* t = table.entries;
    uint32_t shift = chromaLayout == VRK_CHROMA_FULL ? 0 : 1;
    if (!shift) phase = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t j = (i + phase) >> shift;
        Rgb c = studioRangeToRgb(y[i], cb[j], cr[j]);
        storeGained(work + 3 * size_t(i), gainFactor(gains[i], blend), t[c.r], t[c.g], t[c.b]);
    }
}

// ---- Writer family -------------------------------------------------------------------

// Positions four at a time, then one read of the expanded level table a sample;
// measured on 512-pixel pieces in the first-level cache: 1.1 ns a pixel, 2.2 scalar.
void writeRowRgb8(const float* work, uint8_t* dst, const EncodeTable& table, uint32_t count,
                  uint32_t step, uint32_t first, RowPath path) {
    const uint8_t* lv = table.levels8;
    uint8_t* d = dst + first;
    uint32_t i = 0;
    if (path == RowPath::Vector) {
        alignas(16) int32_t q[12];
        for (; i + 4 <= count; i += 4) {
            const float* w = work + 3 * size_t(i);
            _mm_store_si128(reinterpret_cast<__m128i*>(q), levelPositions4(_mm_loadu_ps(w)));
            _mm_store_si128(reinterpret_cast<__m128i*>(q + 4), levelPositions4(_mm_loadu_ps(w + 4)));
            _mm_store_si128(reinterpret_cast<__m128i*>(q + 8), levelPositions4(_mm_loadu_ps(w + 8)));
            uint8_t* p = d + size_t(i) * step;
            for (uint32_t k = 0; k < 4; ++k, p += step) {
                p[0] = lv[q[3 * k]];
                p[1] = lv[q[3 * k + 1]];
                p[2] = lv[q[3 * k + 2]];
            }
        }
    }
    for (; i < count; ++i) {
        const float* w = work + 3 * size_t(i);
        uint8_t* p = d + size_t(i) * step;
        p[0] = uint8_t(encodeLevel8(table, w[0]));
        p[1] = uint8_t(encodeLevel8(table, w[1]));
        p[2] = uint8_t(encodeLevel8(table, w[2]));
    }
}

void writeRowRgb16(const float* work, uint8_t* dst, const EncodeTable& table, uint32_t count,
                   uint32_t step, uint32_t first) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = dst + 2 * (size_t(i) * step + first);
        for (uint32_t c = 0; c < 3; ++c) {
            uint16_t level = uint16_t(encodeLevel16(table, work[3 * size_t(i) + c]));
            memcpy(p + 2 * c, &level, sizeof level);
        }
    }
}

void writeRowFloat(const float* work, uint8_t* dst, const EncodeTable& table, uint32_t count,
                   uint32_t step, uint32_t first) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = dst + 4 * (size_t(i) * step + first);
        for (uint32_t c = 0; c < 3; ++c) {
            float v = encodeFloat(table, work[3 * size_t(i) + c]);
            memcpy(p + 4 * c, &v, sizeof v);
        }
    }
}

void writeRowXycc8(const float* work, uint8_t* dst, const EncodeTable& table, uint32_t count,
                   uint32_t step, uint32_t first) {
    for (uint32_t i = 0; i < count; ++i)
        rgbToFullRange(encodeRgb8(table, work + 3 * size_t(i)), dst + size_t(i) * step + first);
}

void writeRowYccPlanar(const float* work, uint8_t* y, uint8_t* cb, uint8_t* cr,
                       const EncodeTable& table, uint32_t count, bool writeChroma,
                       bool fullChroma, uint32_t phase) {
    if (fullChroma) phase = 0;
    for (uint32_t i = 0; i < count; ++i) {
        Rgb c = encodeRgb8(table, work + 3 * size_t(i));
        y[i] = studioLuma(c);
        if (!writeChroma) continue;
        // Half-width chroma comes from each pair's second (odd-column) pixel; an
        // unpaired last pixel gives its own, so the row's last chroma sample is never
        // left stale.
        bool givesChroma = fullChroma || ((i + phase) & 1) || i + 1 == count;
        if (!givesChroma) continue;
        uint32_t j = fullChroma ? i : (i + phase) >> 1;
        cb[j] = studioCb(c);
        cr[j] = studioCr(c);
    }
}

// ---- 8-bit interleaved input straight into 8-bit interleaved output ----------------

namespace {

// Last level position of a scaled sample: 4096 times the largest float below 1 (exact).
constexpr float kTopPosition = kBelowOne * 4096.0f;

// Level position of a prescaled gained sample clamped into [0, 4096); NaN gives 0.
inline uint32_t scaledPosition(float y) {
    y = y > 0.0f ? y : 0.0f;
    y = y < kTopPosition ? y : kTopPosition;
    return uint32_t(int32_t(y));
}

inline __m128i scaledPositions4(__m128 y) {
    y = _mm_max_ps(y, _mm_setzero_ps());  // NaN gives 0
    return _mm_cvttps_epi32(_mm_min_ps(y, _mm_set1_ps(kTopPosition)));
}

// Byte j (0..15) of four pixels held as two words: bytes 0-7 in `lo`, the rest in `hi`.
template <uint32_t J>
inline uint32_t byteOf(uint64_t lo, uint64_t hi) {
    return uint32_t((J < 8 ? lo >> (8 * J) : hi >> (8 * (J - 8))) & 255u);
}

// Four pixels a step. Their bytes are read as two words and split in integer registers
// rather than read one by one: loads are what this loop runs short of (7% on a 30 MP
// render). The samples are gathered channel by channel so that the gain factors need no
// shuffle; the positions leave the vector unit two at a time through a 64-bit move (a
// store and reload, 16-bit positions, level bytes merged into words or vectors all
// measured slower); each level byte is stored where it belongs. Against the conversion
// and writer rows on 512-pixel pieces: 56 to 46-48 ms for 30 MP of RGBX8.
template <uint32_t InStep, uint32_t InFirst, uint32_t OutStep>
uint32_t renderRowRgb8Body(const float* gains, const uint8_t* src, uint8_t* d, const float* t,
                           const uint8_t* lv, uint32_t count, float blend) {
    __m128d b = _mm_set1_pd(double(blend));
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128 m = gainFactor4(gains + i, b);
        // The four pixels' 12 or 16 bytes, none beyond them.
        const uint8_t* p = src + size_t(i) * InStep;
        uint64_t lo, hi = 0;
        memcpy(&lo, p, 8);
        memcpy(&hi, p + 8, InStep == 4 ? 8 : 4);
        const uint32_t F = InFirst, S = InStep;
        __m128 c0 = _mm_setr_ps(t[byteOf<F>(lo, hi)], t[byteOf<S + F>(lo, hi)],
                                t[byteOf<2 * S + F>(lo, hi)], t[byteOf<3 * S + F>(lo, hi)]);
        __m128 c1 = _mm_setr_ps(t[byteOf<F + 1>(lo, hi)], t[byteOf<S + F + 1>(lo, hi)],
                                t[byteOf<2 * S + F + 1>(lo, hi)], t[byteOf<3 * S + F + 1>(lo, hi)]);
        __m128 c2 = _mm_setr_ps(t[byteOf<F + 2>(lo, hi)], t[byteOf<S + F + 2>(lo, hi)],
                                t[byteOf<2 * S + F + 2>(lo, hi)], t[byteOf<3 * S + F + 2>(lo, hi)]);
        __m128i q0 = scaledPositions4(_mm_mul_ps(c0, m));
        __m128i q1 = scaledPositions4(_mm_mul_ps(c1, m));
        __m128i q2 = scaledPositions4(_mm_mul_ps(c2, m));
        uint64_t a0 = uint64_t(_mm_cvtsi128_si64(q0)), b0 = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(q0, q0)));
        uint64_t a1 = uint64_t(_mm_cvtsi128_si64(q1)), b1 = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(q1, q1)));
        uint64_t a2 = uint64_t(_mm_cvtsi128_si64(q2)), b2 = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(q2, q2)));
        uint8_t* o = d + size_t(i) * OutStep;
        o[0] = lv[uint32_t(a0)];
        o[1] = lv[uint32_t(a1)];
        o[2] = lv[uint32_t(a2)];
        o[OutStep] = lv[a0 >> 32];
        o[OutStep + 1] = lv[a1 >> 32];
        o[OutStep + 2] = lv[a2 >> 32];
        o[2 * OutStep] = lv[uint32_t(b0)];
        o[2 * OutStep + 1] = lv[uint32_t(b1)];
        o[2 * OutStep + 2] = lv[uint32_t(b2)];
        o[3 * OutStep] = lv[b0 >> 32];
        o[3 * OutStep + 1] = lv[b1 >> 32];
        o[3 * OutStep + 2] = lv[b2 >> 32];
    }
    return i;
}

// Blend 0: (g - 1) x 0 + 1 is exactly 1 for every finite gain, so each level is a byte
// table's, and NaN (level position 0) for an infinite or NaN gain. The pixels are read as
// two words as above. 30 MP of RGBX8: 25 ms against 48 at other blends.
template <uint32_t InStep, uint32_t InFirst, uint32_t OutStep>
uint32_t renderRowRgb8UnitBody(const float* gains, const uint8_t* src, uint8_t* d,
                               const uint8_t* unit, uint8_t none, uint32_t count) {
    const __m128 exponent = _mm_castsi128_ps(_mm_set1_epi32(0x7F800000));
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128 e = _mm_and_ps(_mm_loadu_ps(gains + i), exponent);
        if (int bad = _mm_movemask_ps(_mm_cmpeq_ps(e, exponent))) {
            for (uint32_t k = 0; k < 4; ++k) {
                const uint8_t* p = src + size_t(i + k) * InStep + InFirst;
                uint8_t* o = d + size_t(i + k) * OutStep;
                for (uint32_t c = 0; c < 3; ++c) o[c] = (bad >> k) & 1 ? none : unit[p[c]];
            }
            continue;
        }
        const uint8_t* p = src + size_t(i) * InStep;
        uint64_t lo, hi = 0;
        memcpy(&lo, p, 8);
        memcpy(&hi, p + 8, InStep == 4 ? 8 : 4);
        const uint32_t F = InFirst, S = InStep;
        uint8_t* o = d + size_t(i) * OutStep;
        o[0] = unit[byteOf<F>(lo, hi)];
        o[1] = unit[byteOf<F + 1>(lo, hi)];
        o[2] = unit[byteOf<F + 2>(lo, hi)];
        o[OutStep] = unit[byteOf<S + F>(lo, hi)];
        o[OutStep + 1] = unit[byteOf<S + F + 1>(lo, hi)];
        o[OutStep + 2] = unit[byteOf<S + F + 2>(lo, hi)];
        o[2 * OutStep] = unit[byteOf<2 * S + F>(lo, hi)];
        o[2 * OutStep + 1] = unit[byteOf<2 * S + F + 1>(lo, hi)];
        o[2 * OutStep + 2] = unit[byteOf<2 * S + F + 2>(lo, hi)];
        o[3 * OutStep] = unit[byteOf<3 * S + F>(lo, hi)];
        o[3 * OutStep + 1] = unit[byteOf<3 * S + F + 1>(lo, hi)];
        o[3 * OutStep + 2] = unit[byteOf<3 * S + F + 2>(lo, hi)];
    }
    return i;
}

// The four-wide body for a layout pair known at run time: at blend 0 the byte-table one,
// else the general one.
template <uint32_t OutStep>
uint32_t renderRowRgb8Of(const float* gains, const uint8_t* src, uint8_t* d, const Rgb8Tables& t,
                         const uint8_t* lv, uint32_t count, uint32_t inStep, uint32_t inFirst,
                         float blend) {
    const float* f = t.scaled;
    const uint8_t* u = t.unitLevels;
    if (blend == 0.0f) {
        if (inStep == 3) return renderRowRgb8UnitBody<3, 0, OutStep>(gains, src, d, u, lv[0], count);
        return inFirst ? renderRowRgb8UnitBody<4, 1, OutStep>(gains, src, d, u, lv[0], count)
                       : renderRowRgb8UnitBody<4, 0, OutStep>(gains, src, d, u, lv[0], count);
    }
    if (inStep == 3) return renderRowRgb8Body<3, 0, OutStep>(gains, src, d, f, lv, count, blend);
    return inFirst ? renderRowRgb8Body<4, 1, OutStep>(gains, src, d, f, lv, count, blend)
                   : renderRowRgb8Body<4, 0, OutStep>(gains, src, d, f, lv, count, blend);
}

}  // namespace

void prepareRgb8Tables(const LookupTable& render, const EncodeTable& encode, Rgb8Tables& tables) {
    for (uint32_t v = 0; v < 256; ++v) {
        tables.scaled[v] = render.entries[v] * 4096.0f;
        tables.unitLevels[v] = encode.levels8[scaledPosition(tables.scaled[v])];
    }
}

void renderRowRgb8(const float* gains, const uint8_t* src, uint8_t* dst, const Rgb8Tables& tables,
                   const EncodeTable& table, uint32_t count, uint32_t inStep, uint32_t inFirst,
                   uint32_t outStep, uint32_t outFirst, float blend, RowPath path) {
    const uint8_t* lv = table.levels8;
    const float* scaled = tables.scaled;
    const uint8_t* s = src + inFirst;
    uint8_t* d = dst + outFirst;
    uint32_t i = 0;
    if (path == RowPath::Vector)
        i = outStep == 4
                ? renderRowRgb8Of<4>(gains, src, d, tables, lv, count, inStep, inFirst, blend)
                : renderRowRgb8Of<3>(gains, src, d, tables, lv, count, inStep, inFirst, blend);
    for (; i < count; ++i) {
        const uint8_t* p = s + size_t(i) * inStep;
        uint8_t* o = d + size_t(i) * outStep;
        float m = gainFactor(gains[i], blend);
        for (uint32_t c = 0; c < 3; ++c) o[c] = lv[scaledPosition(scaled[p[c]] * m)];
    }
}

// ---- Block level -----------------------------------------------------------------------

namespace {

// Pixels a piece of a row: 6 KB of work floats, which stay in the first-level cache.
// Whole 6000-pixel rows (72 KB) ran through the second-level cache; pieces took a
// 30 MP RGBX8 render from 270 to 475 MP/s.
const uint32_t kPiece = 512;

inline int32_t chromaOf(int32_t code) {
    return code == VRK_FMT_YCC444P   ? VRK_CHROMA_FULL
           : code == VRK_FMT_YCC422P ? VRK_CHROMA_HALF_H
                                     : VRK_CHROMA_HALF_HV;
}

// The member of each family that serves a layout, with the pixel step and the position
// of colour sample 0 (in samples of the layout's type) of the interleaved ones.
enum class Family { None, Rgb8, Rgb16, Float, Xycc8, YccPlanar };

struct Layout {
    Family family;
    uint32_t step, first;
};

inline Layout layoutOf(int32_t code) {
    switch (code) {
    case VRK_FMT_RGB8: return {Family::Rgb8, 3, 0};
    case VRK_FMT_RGBX8: return {Family::Rgb8, 4, 0};
    case VRK_FMT_XRGB8: return {Family::Rgb8, 4, 1};
    case VRK_FMT_RGB16: return {Family::Rgb16, 3, 0};
    case VRK_FMT_RGBF: return {Family::Float, 3, 0};
    case VRK_FMT_RGBXF: return {Family::Float, 4, 0};
    case VRK_FMT_XRGBF: return {Family::Float, 4, 1};
    case VRK_FMT_XYCC8: return {Family::Xycc8, 4, 1};
    case VRK_FMT_YCC444P:
    case VRK_FMT_YCC422P:
    case VRK_FMT_YCC420P: return {Family::YccPlanar, 0, 0};
    default: return {Family::None, 0, 0};
    }
}

// The three plane rows of block row r: Y from column x, chroma from the chroma column
// of the piece's first pixel. Image column X takes chroma column X >> 1 and, for 4:2:0,
// image row Y chroma row Y >> 1, as the analysis reads them, so blocks at odd
// positions pair pixels and chroma as the whole image does; at even x and y this is
// (x >> 1) + (c >> 1) and r >> 1. `phase` is 1 when the piece starts at an odd column.
struct PlanarRows {
    uint8_t *y, *cb, *cr;
    uint32_t phase;
};

// `begin` (even) is the first block pixel of the piece the rows are wanted for.
inline PlanarRows planarRows(const BlockDesc& b, int32_t code, int32_t r, uint32_t begin) {
    int32_t cr = code == VRK_FMT_YCC420P ? ((b.y + r) >> 1) - (b.y >> 1) : r;
    ptrdiff_t column = ptrdiff_t(b.x) + begin;
    ptrdiff_t cx = code == VRK_FMT_YCC444P ? column : column >> 1;
    return {static_cast<uint8_t*>(b.plane0) + ptrdiff_t(r) * b.stride0 + column,
            static_cast<uint8_t*>(b.plane1) + ptrdiff_t(cr) * b.stride1 + cx,
            static_cast<uint8_t*>(b.plane2) + ptrdiff_t(cr) * b.stride2 + cx,
            uint32_t(column & 1)};
}

inline uint8_t* interleavedRow(const BlockDesc& b, int32_t r, uint32_t begin, int32_t code) {
    return static_cast<uint8_t*>(b.plane0) + ptrdiff_t(r) * b.stride0 +
           ptrdiff_t(begin) * bytesPerPixel(code);
}

void convertRow(const BlockDesc& source, int32_t r, uint32_t begin, const FormatState& in,
                const float* gains, float* work, uint32_t count, float blend) {
    const int32_t code = in.pixelFormat;
    const LookupTable& t = in.renderTable;
    const Layout l = layoutOf(code);
    const uint8_t* row = l.family == Family::YccPlanar ? nullptr : interleavedRow(source, r, begin, code);
    switch (l.family) {
    case Family::Rgb8: applyGainRowRgb8(gains, row, work, t, count, l.step, l.first, blend); break;
    case Family::Rgb16: applyGainRowRgb16(gains, row, work, t, count, l.step, l.first, blend); break;
    case Family::Float:
        applyGainRowFloat(gains, row, work, t, count, l.step, l.first, in.transfer, blend);
        break;
    case Family::Xycc8: applyGainRowXycc8(gains, row, work, t, count, l.step, l.first, blend); break;
    case Family::YccPlanar: {
        PlanarRows p = planarRows(source, code, r, begin);
        applyGainRowYccPlanar(gains, p.y, p.cb, p.cr, work, t, count, chromaOf(code), p.phase,
                              blend);
        break;
    }
    case Family::None: break;
    }
}

void writeRow(const BlockDesc& target, int32_t r, uint32_t begin, const FormatState& out,
              const float* work, uint32_t count) {
    const int32_t code = out.pixelFormat;
    const EncodeTable& t = out.encodeTable;
    const Layout l = layoutOf(code);
    uint8_t* row = l.family == Family::YccPlanar ? nullptr : interleavedRow(target, r, begin, code);
    switch (l.family) {
    case Family::Rgb8: writeRowRgb8(work, row, t, count, l.step, l.first); break;
    case Family::Rgb16: writeRowRgb16(work, row, t, count, l.step, l.first); break;
    case Family::Float: writeRowFloat(work, row, t, count, l.step, l.first); break;
    case Family::Xycc8: writeRowXycc8(work, row, t, count, l.step, l.first); break;
    case Family::YccPlanar: {
        // 4:2:0 chroma rows belong to the even image rows (the even block rows of a
        // block at an even y).
        PlanarRows p = planarRows(target, code, r, begin);
        bool chromaRow = code != VRK_FMT_YCC420P || ((target.y + r) & 1) == 0;
        writeRowYccPlanar(work, p.y, p.cb, p.cr, t, count, chromaRow, code == VRK_FMT_YCC444P,
                          p.phase);
        break;
    }
    case Family::None: break;
    }
}

}  // namespace

bool blockFitsScratch(const EngineContext& ctx, const BlockDesc& source) {
    // 64-bit products, so no width wraps into a small one.
    uint64_t needed = 3 * uint64_t(uint32_t(source.width));
    if (ctx.previewMode)
        return uint64_t(uint32_t(source.width)) <= uint64_t(ctx.rowBuffer.stride) + 19200 &&
               needed <= 57600;
    uint64_t room = uint64_t(ctx.scratchPlane.height) * ctx.scratchPlane.stride +
                    uint64_t(ctx.rowBuffer.height) * ctx.rowBuffer.stride;
    return needed <= room;
}

// A call that breaks the caller's obligations is refused with an existing code rather
// than read or write outside the caller's or the engine's memory:
// - VRK_ERR_NOT_READY: no input described (VrkDRC_PreAnalyze) or no output described
//   (VrkDRC_PreRender) yet, so there is no layout to read or table to write with, or
//   no VrkDRC_Process has run, so no stage has written the gains;
// - VRK_ERR_BLOCK_WIDTH: the source and target are not the same rectangle, the
//   rectangle does not lie inside the analysed image and the output image (negative
//   sizes included), or a block lacks a plane its layout uses.
int32_t checkRenderBlocks(const EngineContext& ctx, const BlockDesc& source,
                          const BlockDesc& target) {
    const FormatState& in = ctx.inputFormat;
    const FormatState& out = ctx.outputFormat;
    if (in.pixelFormat == 0 || out.pixelFormat == 0 || !ctx.processed) return VRK_ERR_NOT_READY;
    if (source.width != target.width || source.height != target.height ||
        source.x != target.x || source.y != target.y)
        return VRK_ERR_BLOCK_WIDTH;
    if (!blockInsideImage(source, in) || !blockInsideImage(target, out)) return VRK_ERR_BLOCK_WIDTH;
    return VRK_OK;
}

void renderBlockRows(EngineContext& ctx, const BlockDesc& source, const BlockDesc& target) {
    const float blend = ctx.paramTable.blendFactor.value;
    const uint32_t count = uint32_t(target.width);
    float* work = ctx.previewMode ? ctx.whiteLevelPlane.data : ctx.scratchPlane.data;
    // In preview mode the row's gains follow its 3 w floats of work.
    float* previewGains = work + 3 * size_t(uint32_t(source.width));
    // 8-bit interleaved layouts on both sides skip the work row.
    const int32_t inCode = ctx.inputFormat.pixelFormat, outCode = ctx.outputFormat.pixelFormat;
    const Layout in = layoutOf(inCode), out = layoutOf(outCode);
    const bool fused = in.family == Family::Rgb8 && out.family == Family::Rgb8;
    Rgb8Tables rgb8;
    if (fused) prepareRgb8Tables(ctx.inputFormat.renderTable, ctx.outputFormat.encodeTable, rgb8);
    for (int32_t r = 0; r < source.height; ++r) {
        const float* gains;
        if (ctx.previewMode) {
            previewGainsRow(ctx, source, r, previewGains);
            gains = previewGains;
        } else {
            gains = ctx.gainPlane.data + size_t(target.y + r) * ctx.gainPlane.stride + target.x;
        }
        if (fused) {
            renderRowRgb8(gains, interleavedRow(source, r, 0, inCode), interleavedRow(target, r, 0, outCode),
                          rgb8, ctx.outputFormat.encodeTable, count, in.step, in.first, out.step,
                          out.first, blend);
            continue;
        }
        // The row passes through the work memory in pieces that stay in the first-level
        // cache (even-sized, so no chroma pair is split).
        for (uint32_t begin = 0; begin < count; begin += kPiece) {
            uint32_t n = count - begin < kPiece ? count - begin : kPiece;
            convertRow(source, r, begin, ctx.inputFormat, gains + begin, work, n, blend);
            writeRow(target, r, begin, ctx.outputFormat, work, n);
        }
    }
}
