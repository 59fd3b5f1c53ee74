// Input analysis: the logarithm of each pixel's largest linear colour sample.
#include "analysis.h"

#include <emmintrin.h>
#include <string.h>

#include "context.h"

namespace {

inline int32_t clampByte(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

inline uint32_t max3(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t m = a > b ? a : b;
    return m > c ? m : c;
}

inline float max3(float a, float b, float c) {
    float m = a > b ? a : b;
    return m > c ? m : c;
}

// Full-range conversion of one XYCC8 pixel; the largest of R, G, B.
inline uint32_t fullRangeMax(int32_t y, int32_t cb, int32_t cr) {
    int32_t r = clampByte(y + ((cr * 359 - 45952) >> 8));
    int32_t g = clampByte(y - ((cb * 22556 + cr * 46698 - 8864512) >> 16));
    int32_t b = clampByte(y + ((cb * 454 - 58112) >> 8));
    return max3(uint32_t(r), uint32_t(g), uint32_t(b));
}

// Studio-range conversion of one planar pixel; the largest of R, G, B.
inline uint32_t studioRangeMax(int32_t y, int32_t cbByte, int32_t crByte) {
    int32_t cb = cbByte - 128, cr = crByte - 128;
    int32_t luma = 298 * y - 4640;
    int32_t r = clampByte((luma + 409 * cr) >> 8);
    int32_t g = clampByte((luma - 100 * cb - 208 * cr) >> 8);
    int32_t b = clampByte((luma + 516 * cb) >> 8);
    return max3(uint32_t(r), uint32_t(g), uint32_t(b));
}

// The pixel readers, one per layout. A reader is set up for one block row
// (its row pointers found once) and then turns block column c into its
// analysis value through the analysis table.

inline const uint8_t* rowStart(const void* plane, int32_t stride, int32_t r) {
    return static_cast<const uint8_t*>(plane) + ptrdiff_t(r) * stride;
}

template <int32_t Bytes, int32_t First>
struct Bytes8 {
    const uint8_t* row;
    Bytes8(const BlockDesc& b, int32_t r) : row(rowStart(b.plane0, b.stride0, r) + First) {}
    float operator()(const LookupTable& t, int32_t c) const {
        const uint8_t* p = row + ptrdiff_t(c) * Bytes;
        return readTable8(t, max3(uint32_t(p[0]), uint32_t(p[1]), uint32_t(p[2])));
    }
};

struct Rgb16 {
    const uint8_t* row;
    Rgb16(const BlockDesc& b, int32_t r) : row(rowStart(b.plane0, b.stride0, r)) {}
    float operator()(const LookupTable& t, int32_t c) const {
        uint16_t s[3];  // rows need not keep 16-bit alignment
        memcpy(s, row + ptrdiff_t(c) * 6, sizeof s);
        return readAnalysis16(t, max3(uint32_t(s[0]), uint32_t(s[1]), uint32_t(s[2])));
    }
};

template <int32_t Floats, int32_t First>
struct Float32 {
    const uint8_t* row;
    Float32(const BlockDesc& b, int32_t r) : row(rowStart(b.plane0, b.stride0, r) + 4 * First) {}
    float operator()(const LookupTable& t, int32_t c) const {
        float s[3];
        memcpy(s, row + ptrdiff_t(c) * 4 * Floats, sizeof s);
        return readAnalysisFloat(t, max3(s[0], s[1], s[2]));
    }
};

struct Xycc8 {
    const uint8_t* row;
    Xycc8(const BlockDesc& b, int32_t r) : row(rowStart(b.plane0, b.stride0, r)) {}
    float operator()(const LookupTable& t, int32_t c) const {
        const uint8_t* p = row + ptrdiff_t(c) * 4;
        return readTable8(t, fullRangeMax(p[1], p[2], p[3]));
    }
};

// Planar YCbCr. Image column X takes the chroma column X >> 1 where chroma is
// halved across, and image row Y the chroma row Y >> 1 where it is halved
// down, counted from the chroma row plane1 and plane2 point at (that of the
// block's first row). At even x and y this is (x >> 1) + (c >> 1) and r >> 1;
// at odd ones it still pairs each pixel with its own chroma sample, so any
// split of the image into blocks reads the same values.
template <bool HalfH, bool HalfV>
struct Planar {
    const uint8_t *luma, *cb, *cr;
    int32_t x;
    Planar(const BlockDesc& b, int32_t r) : x(b.x) {
        int32_t chromaRow = HalfV ? ((b.y + r) >> 1) - (b.y >> 1) : r;
        luma = rowStart(b.plane0, b.stride0, r);
        cb = rowStart(b.plane1, b.stride1, chromaRow);
        cr = rowStart(b.plane2, b.stride2, chromaRow);
    }
    float operator()(const LookupTable& t, int32_t c) const {
        int32_t cc = HalfH ? (x + c) >> 1 : x + c;
        return readTable8(t, studioRangeMax(luma[x + c], cb[cc], cr[cc]));
    }
};

// readAnalysisFloat for four samples, with the same comparisons on the bits
// and the same interpolation, so both give the same values. Each entry is
// read as a pair (entry, next entry - entry) from a table of 258 pairs built
// once a block: pair 0 holds the bottom entry and pair 257 the top one, each
// with a step of 0, and pair i + 1 interpolates from entry i. The index is
// the sample's top twelve bits (sign and exponent, arithmetic shift) clamped
// to the table, so a sample outside [2^-31, 2) lands on its end without a
// blend of the results. Measured (RGBF, 30 MP, one core): the analysis went
// from 34 to 22 ms.
class FloatPairs {
public:
    explicit FloatPairs(const LookupTable& t) {
        const float* e = t.entries;
        set(0, e[0], 0.0f);
        for (int i = 0; i < 256; ++i) set(i + 1, e[i], e[i + 1] - e[i]);
        set(257, e[256], 0.0f);
    }
    __m128 read(__m128 s) const {
        const __m128i b = _mm_castps_si128(s);
        // 0x300 .. 0x3FF for [2^-31, 2); below (negative samples too: their
        // high halves are all ones and their low halves negative) and above
        // clamp to the ends. Sixteen-bit min and max are enough: after the
        // max every high half is 0.
        __m128i i = _mm_max_epi16(_mm_srai_epi32(b, 20), _mm_set1_epi32(0x2FF));
        i = _mm_sub_epi32(_mm_min_epi16(i, _mm_set1_epi32(0x400)), _mm_set1_epi32(0x2FF));
        const __m128 f = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(b, _mm_set1_epi32(0xFFFFF))),
                                    _mm_set1_ps(1.0f / 1048576.0f));
        alignas(16) int32_t k[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(k), i);
        const __m128 p01 = _mm_unpacklo_ps(pair(k[0]), pair(k[1]));  // e0 e1 d0 d1
        const __m128 p23 = _mm_unpacklo_ps(pair(k[2]), pair(k[3]));  // e2 e3 d2 d3
        const __m128 e = _mm_movelh_ps(p01, p23), d = _mm_movehl_ps(p23, p01);
        return _mm_add_ps(e, _mm_mul_ps(d, f));
    }

private:
    // A pair in one 64-bit word, so that one load fetches both.
    void set(int i, float e, float d) {
        const float two[2] = {e, d};
        memcpy(&pairs_[i], two, sizeof two);
    }
    __m128 pair(int32_t i) const { return _mm_castpd_ps(_mm_load_sd(&pairs_[i])); }
    double pairs_[258];
};

// The largest sample of four pixels of three or four floats each, First the
// offset of red: max(max(R, G), B) as max3 takes it (maxps keeps its second
// operand unless the first is larger, as the scalar comparison does).
template <int32_t Floats, int32_t First>
inline __m128 largestOfFour(const uint8_t* bytes) {
    // Rows need not keep float alignment: loads go through unaligned forms.
    const float* p = reinterpret_cast<const float*>(bytes);
    __m128 r, g, b;
    if (Floats == 3) {
        const __m128 v0 = _mm_loadu_ps(p), v1 = _mm_loadu_ps(p + 4), v2 = _mm_loadu_ps(p + 8);
        r = _mm_shuffle_ps(v0, _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(0, 1, 0, 2)),
                           _MM_SHUFFLE(2, 0, 3, 0));
        g = _mm_shuffle_ps(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(0, 0, 0, 1)),
                           _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(0, 2, 0, 3)),
                           _MM_SHUFFLE(2, 0, 2, 0));
        b = _mm_shuffle_ps(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(0, 1, 0, 2)), v2,
                           _MM_SHUFFLE(3, 0, 2, 0));
    } else {
        __m128 v0 = _mm_loadu_ps(p), v1 = _mm_loadu_ps(p + 4), v2 = _mm_loadu_ps(p + 8),
               v3 = _mm_loadu_ps(p + 12);
        _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
        const __m128 lanes[4] = {v0, v1, v2, v3};
        r = lanes[First];
        g = lanes[First + 1];
        b = lanes[First + 2];
    }
    return _mm_max_ps(_mm_max_ps(r, g), b);
}

inline float* planeRow(PlaneDesc& plane, const BlockDesc& block, int32_t r) {
    return plane.data + size_t(block.y + r) * plane.stride + block.x;
}

template <typename Reader>
struct BlockReader {
    // Row by row through the pixel reader, one pixel at a time.
    static void read(const BlockDesc& block, PlaneDesc& plane, const LookupTable& table) {
        for (int32_t r = 0; r < block.height; ++r) {
            float* dst = planeRow(plane, block, r);
            const Reader px(block, r);
            for (int32_t c = 0; c < block.width; ++c) dst[c] = px(table, c);
        }
    }
};

// Float rows four pixels at a time, the tail through the pixel reader.
// Measured (RGBF, 30 MP, one core): the analysis went from 52 to 34 ms.
template <int32_t Floats, int32_t First>
struct BlockReader<Float32<Floats, First>> {
    static void read(const BlockDesc& block, PlaneDesc& plane, const LookupTable& table) {
        const FloatPairs pairs(table);
        for (int32_t r = 0; r < block.height; ++r) {
            float* dst = planeRow(plane, block, r);
            const uint8_t* row = rowStart(block.plane0, block.stride0, r);
            int32_t c = 0;
            for (; c + 4 <= block.width; c += 4)
                _mm_storeu_ps(dst + c, pairs.read(largestOfFour<Floats, First>(
                                           row + ptrdiff_t(c) * 4 * Floats)));
            const Float32<Floats, First> px(block, r);
            for (; c < block.width; ++c) dst[c] = px(table, c);
        }
    }
};

// Four-byte rows four pixels at a time: the largest of the three colour
// bytes of each pixel by byte maxima on shifted copies (the ignored byte
// never reaches the low byte), then the four table reads. Measured (RGBX8,
// 30 MP, one core): the analysis went from 15 to 11 ms.
template <int32_t First>
struct BlockReader<Bytes8<4, First>> {
    static void read(const BlockDesc& block, PlaneDesc& plane, const LookupTable& table) {
        const float* e = table.entries;
        for (int32_t r = 0; r < block.height; ++r) {
            float* dst = planeRow(plane, block, r);
            const uint8_t* row = rowStart(block.plane0, block.stride0, r);
            int32_t c = 0;
            for (; c + 4 <= block.width; c += 4) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * c));
                if (First) v = _mm_srli_epi32(v, 8);
                __m128i m = _mm_max_epu8(_mm_max_epu8(v, _mm_srli_epi32(v, 8)), _mm_srli_epi32(v, 16));
                alignas(16) uint32_t k[4];
                _mm_store_si128(reinterpret_cast<__m128i*>(k), _mm_and_si128(m, _mm_set1_epi32(255)));
                _mm_storeu_ps(dst + c, _mm_setr_ps(e[k[0]], e[k[1]], e[k[2]], e[k[3]]));
            }
            const Bytes8<4, First> px(block, r);
            for (; c < block.width; ++c) dst[c] = px(table, c);
        }
    }
};

template <typename Reader>
struct Tag {
    using type = Reader;
};

// Calls fn with the tag of the format code's reader; false for codes without one.
template <typename Fn>
bool withReader(int32_t code, Fn&& fn) {
    switch (code) {
    case VRK_FMT_RGB8: fn(Tag<Bytes8<3, 0>>()); return true;
    case VRK_FMT_RGBX8: fn(Tag<Bytes8<4, 0>>()); return true;
    case VRK_FMT_XRGB8: fn(Tag<Bytes8<4, 1>>()); return true;
    case VRK_FMT_RGB16: fn(Tag<Rgb16>()); return true;
    case VRK_FMT_RGBF: fn(Tag<Float32<3, 0>>()); return true;
    case VRK_FMT_RGBXF: fn(Tag<Float32<4, 0>>()); return true;
    case VRK_FMT_XRGBF: fn(Tag<Float32<4, 1>>()); return true;
    case VRK_FMT_XYCC8: fn(Tag<Xycc8>()); return true;
    case VRK_FMT_YCC444P: fn(Tag<Planar<false, false>>()); return true;
    case VRK_FMT_YCC422P: fn(Tag<Planar<true, false>>()); return true;
    case VRK_FMT_YCC420P: fn(Tag<Planar<true, true>>()); return true;
    default: return false;
    }
}

}  // namespace

bool blockInsideImage(const BlockDesc& b, const FormatState& input) {
    if (b.x < 0 || b.y < 0 || b.width < 0 || b.height < 0) return false;
    if (int64_t(b.x) + b.width > input.width || int64_t(b.y) + b.height > input.height)
        return false;
    if (!b.plane0) return false;
    if (input.colorModel == VRK_MODEL_YCC_PLANAR && (!b.plane1 || !b.plane2)) return false;
    return true;
}

float analysisValue(const BlockDesc& block, const FormatState& input, int32_t row,
                    int32_t column) {
    float v = 0.0f;
    withReader(input.pixelFormat, [&](auto tag) {
        using Reader = typename decltype(tag)::type;
        v = Reader(block, row)(input.analysisTable, column);
    });
    return v;
}

void readAnalysisPixel(const BlockDesc& block, PlaneDesc& plane, const FormatState& input,
                       int32_t row, int32_t column, int32_t thumbRow, int32_t thumbColumn) {
    float* dst = plane.data + size_t(thumbRow) * plane.stride + thumbColumn;
    withReader(input.pixelFormat, [&](auto tag) {
        using Reader = typename decltype(tag)::type;
        *dst = Reader(block, row)(input.analysisTable, column);
    });
}

void readAnalysisBlock(const BlockDesc& block, PlaneDesc& plane, const FormatState& input) {
    withReader(input.pixelFormat, [&](auto tag) {
        BlockReader<typename decltype(tag)::type>::read(block, plane, input.analysisTable);
    });
}
