// Output tables: transfer encoding, tone curve and quantisation in one table.
#include "output_tables.h"

#include <math.h>

#include "context.h"

namespace {

// Into [0, 1]; NaN gives 0. Only curve samples outside their range are changed.
inline float clampUnit(float v) {
    v = v > 0.0f ? v : 0.0f;
    return v < 1.0f ? v : 1.0f;
}

// sRGB encoding in single precision; 0.41666666f is the float nearest 1 / 2.4.
float encodeSrgb(float x) {
    if (x < 0.0031308f) return 12.92f * x;
    return 1.055f * powf(x, 0.41666666f) - 0.055f;
}

// The cubes must be correctly rounded (powf), not x * x * x: the product's two
// roundings move entry 1 of the 16-bit sRGB identity table by one level.
inline float cube(float x) { return powf(x, 3.0f); }

// Packed integer table: entries 0..62 from the levels n_k = full * v_k, the last entry
// at `lastLevel` with slope 0.
void fillIntegerTable(EncodeTable& t, const float* v, float full, int32_t lastLevel) {
    for (uint32_t k = 0; k + 1 < kEncodeSegments; ++k) {
        float n = full * v[k], next = full * v[k + 1];
        int32_t value = int32_t(n + 0.5f);
        int32_t slope = next >= full ? int32_t((full + 0.5f) - n) : int32_t((0.5f - n) + next);
        t.entries[k] = (uint32_t(value) << 16) | (uint32_t(slope) & 0xFFFFu);
        t.slopes[k] = slope;
    }
    t.entries[63] = uint32_t(lastLevel) << 16;
    t.slopes[63] = 0;
}

}  // namespace

float evalToneCurve(const float* c, uint32_t count, float level) {
    float r = 1.0f / float(count - 1);
    float p = level / r;
    if (!(p > 0.0f)) p = 0.0f;  // levels are never negative; keeps the index defined
    if (p >= float(count - 1)) return clampUnit(c[count - 1]);
    uint32_t i = uint32_t(p);
    float f = p - float(i);

    float p0, p1, p2, p3;
    if (i == 0) {
        p0 = (c[0] + c[0]) - c[1];
        p1 = c[0];
        p2 = c[1];
        p3 = c[2];
    } else if (i == count - 2) {
        p0 = c[count - 3];
        p1 = c[count - 2];
        p2 = c[count - 1];
        p3 = (c[count - 1] - c[count - 2]) + c[count - 1];
    } else {
        p0 = c[i - 1];
        p1 = c[i];
        p2 = c[i + 1];
        p3 = c[i + 2];
    }

    // Uniform cubic B-spline weights in their basis form.
    float f3 = cube(f), a3 = cube(1.0f + f), b3 = cube(2.0f + f), c3 = cube(3.0f + f);
    float w0 = (((c3 - 4.0f * b3) + 6.0f * a3) - 4.0f * f3) / 6.0f;
    float w1 = ((b3 - 4.0f * a3) + 6.0f * f3) / 6.0f;
    float w2 = (a3 - 4.0f * f3) / 6.0f;
    float w3 = f3 / 6.0f;
    return clampUnit(((p0 * w0 + p1 * w1) + p2 * w2) + p3 * w3);
}

void buildOutputTables(EncodeTable& table, int32_t transfer, const float* samples,
                       uint32_t count, int32_t sampleType) {
    float v[kEncodeSegments];
    for (uint32_t k = 0; k < kEncodeSegments; ++k) {
        float x = float(k * 4194304u) / 268435456.0f;  // k / 64, exact
        float e = transfer == VRK_TRANSFER_SRGB ? encodeSrgb(x) : x;
        v[k] = evalToneCurve(samples, count, e);
    }
    switch (sampleType) {
    case VRK_SAMPLE_U8:
        // Ends at the last curve sample itself, truncated.
        fillIntegerTable(table, v, 255.0f, int32_t(255.0f * clampUnit(samples[count - 1])));
        for (uint32_t j = 0; j < kLevels8Positions; ++j)
            table.levels8[j] = uint8_t(encodeLevel8At(table, j >> 6, j & 63u));
        break;
    case VRK_SAMPLE_U16:
        fillIntegerTable(table, v, 65535.0f, 65535);
        break;
    case VRK_SAMPLE_F32:
        for (uint32_t k = 0; k < kEncodeSegments; ++k) memcpy(&table.entries[k], &v[k], 4);
        {
            float one = 1.0f;
            memcpy(&table.entries[64], &one, 4);
            memcpy(&table.entries[65], &one, 4);
        }
        break;
    default:
        break;  // no accepted description has another sample type
    }
}

void setOutputFormat(FormatState& s, const ImageDesc& d, int32_t code,
                     const StoredToneCurve& curve) {
    s.pixelFormat = code;
    storeDescription(s, d);
    buildOutputTables(s.encodeTable, d.transfer, curve.samples, curve.count, d.sampleType);
}

int32_t prepareRender(EngineContext& ctx, const ImageDesc& output, int32_t code,
                      const ToneCurve* curve) {
    StoredToneCurve& stored = ctx.toneCurve;
    // The curve copy, reusing the array while the count stays.
    if (curve) {
        if (curve->count != stored.count || !stored.samples) {
            if (stored.samples) ctx.deallocate(stored.samples);
            stored.samples = nullptr;
            stored.count = curve->count;
            // A count whose byte size does not fit the allocator's argument cannot be had.
            void* block = curve->count <= UINT32_MAX / 4 ? ctx.allocate(curve->count * 4u) : nullptr;
            if (!block) {
                stored.count = 0;
                return VRK_ERR_NO_MEMORY;
            }
            stored.samples = static_cast<float*>(block);
        }
        memcpy(stored.samples, curve->samples, size_t(curve->count) * 4);
    }

    // A new layout or a new curve rebuilds the table.
    FormatState& out = ctx.outputFormat;
    if (curve || !sameImageFormat(out, output)) setOutputFormat(out, output, code, stored);

    // The size.
    if (output.width != out.width || output.height != out.height) {
        out.width = output.width;
        out.height = output.height;
    }
    return VRK_OK;
}
