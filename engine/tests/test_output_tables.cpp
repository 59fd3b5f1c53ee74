// Output tables: the encode table of each output kind, the tone curve spline and
// VrkDRC_PreRender's steps.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "context.h"
#include "output_tables.h"
#include "tarnwick.h"

namespace {

// Five evenly spaced samples from 0 to 1: the identity curve.
const float kIdentity5[5] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};

// An integer entry holds the level in its high 16 bits and the slope to the next entry in its low
// 16 bits.
int32_t packedValue(const EncodeTable& t, int k) { return int32_t(t.entries[k] >> 16); }
// The int16_t cast sign-extends the low half, so 0xFFFD reads as -3 for a falling curve.
int32_t packedSlope(const EncodeTable& t, int k) { return int16_t(t.entries[k] & 0xFFFFu); }

// A float table stores each entry's bit pattern in the same 32-bit word. memcpy reads it back
// without breaking aliasing rules.
float floatEntry(const EncodeTable& t, int k) {
    float f;
    memcpy(&f, &t.entries[k], 4);
    return f;
}

EncodeTable builtTable(int32_t transfer, const float* samples, uint32_t count, int32_t type) {
    EncodeTable t;
    // Zeroing first means any entry the build leaves unwritten reads as 0, and whole-table memcmp
    // comparisons stay deterministic.
    memset(&t, 0, sizeof t);
    buildOutputTables(t, transfer, samples, count, type);
    return t;
}

struct EntryCase {
    const char* what;
    int32_t transfer;
    int32_t sampleType;
    int k;
    int32_t value;
    int32_t slope;
};

}  // namespace

TEST(EncodeTable, IdentityCurveEntries) {
    // The linear 8-bit entry 32 is int(255 x 32 / 64 + 0.5) = int(128.0) = 128, and its slope of 4
    // is about 255 / 64. The last entry of each table has slope 0.
    const EntryCase cases[] = {
        {"8-bit sRGB", VRK_TRANSFER_SRGB, VRK_SAMPLE_U8, 0, 0, 34},
        {"8-bit sRGB", VRK_TRANSFER_SRGB, VRK_SAMPLE_U8, 1, 34, 16},
        {"8-bit sRGB", VRK_TRANSFER_SRGB, VRK_SAMPLE_U8, 2, 49, 12},
        {"8-bit sRGB", VRK_TRANSFER_SRGB, VRK_SAMPLE_U8, 62, 251, 2},
        {"8-bit sRGB", VRK_TRANSFER_SRGB, VRK_SAMPLE_U8, 63, 255, 0},
        {"8-bit linear", VRK_TRANSFER_LINEAR, VRK_SAMPLE_U8, 32, 128, 4},
        {"8-bit linear", VRK_TRANSFER_LINEAR, VRK_SAMPLE_U8, 62, 247, 4},
        {"8-bit linear", VRK_TRANSFER_LINEAR, VRK_SAMPLE_U8, 63, 255, 0},
        // Entry 1 needs correctly rounded cubes in the spline weights (4093 otherwise).
        {"16-bit sRGB", VRK_TRANSFER_SRGB, VRK_SAMPLE_U16, 0, 0, 8618},
        {"16-bit sRGB", VRK_TRANSFER_SRGB, VRK_SAMPLE_U16, 1, 8618, 4092},
        {"16-bit sRGB", VRK_TRANSFER_SRGB, VRK_SAMPLE_U16, 63, 65535, 0},
    };
    for (const EntryCase& c : cases) {
        EncodeTable t = builtTable(c.transfer, kIdentity5, 5, c.sampleType);
        SCOPED_TRACE(testing::Message() << c.what << " entry " << c.k);
        EXPECT_EQ(packedValue(t, c.k), c.value);
        EXPECT_EQ(packedSlope(t, c.k), c.slope);
        // The separate slopes array holds the same slope as the packed entry.
        EXPECT_EQ(t.slopes[c.k], c.slope);
    }
}

TEST(EncodeTable, LinearIdentityRisesFourLevelsASegment) {
    EncodeTable t = builtTable(VRK_TRANSFER_LINEAR, kIdentity5, 5, VRK_SAMPLE_U8);
    for (int k = 0; k < 63; ++k) {
        SCOPED_TRACE(k);
        // For example k = 62 gives 247.03 + 0.5, so 247, which matches the listed entry.
        EXPECT_EQ(packedValue(t, k), int32_t(255.0 * k / 64 + 0.5));
        EXPECT_EQ(packedSlope(t, k), 4);
    }
}

TEST(EncodeTable, LastEntryFollowsTheOutputKind) {
    const float endsAt08[5] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f};
    for (int32_t transfer : {VRK_TRANSFER_SRGB, VRK_TRANSFER_LINEAR}) {
        SCOPED_TRACE(transfer);
        EncodeTable t8 = builtTable(transfer, endsAt08, 5, VRK_SAMPLE_U8);
        // An 8-bit table ends at the curve's end, scaled.
        EXPECT_EQ(packedValue(t8, 63), 204);  // trunc(255 x 0.8), not rounded
        EXPECT_EQ(packedSlope(t8, 63), 0);
        EncodeTable t16 = builtTable(transfer, endsAt08, 5, VRK_SAMPLE_U16);
        // A 16-bit table ends at full scale however low the curve ends.
        EXPECT_EQ(packedValue(t16, 63), 65535);
        EXPECT_EQ(t16.slopes[63], 0);
        EncodeTable tf = builtTable(transfer, endsAt08, 5, VRK_SAMPLE_F32);
        // Float tables have entries past 63, and both 64 and 65 hold 1.0.
        EXPECT_EQ(floatEntry(tf, 64), 1.0f);
        EXPECT_EQ(floatEntry(tf, 65), 1.0f);
        // Below the end a float table holds the curve itself.
        EXPECT_EQ(floatEntry(tf, 0), 0.0f);
        // Entry 63 samples the curve at 63 / 64, just below its end, so it stays under 0.8.
        EXPECT_LT(floatEntry(tf, 63), 0.8f);
    }
}

TEST(EncodeTable, FloatIdentityLinearHoldsThePositions) {
    EncodeTable t = builtTable(VRK_TRANSFER_LINEAR, kIdentity5, 5, VRK_SAMPLE_F32);
    // For the linear float identity, entry k is k / 64 to within 1e-6.
    for (int k = 0; k < 64; ++k) EXPECT_NEAR(floatEntry(t, k), k / 64.0, 1e-6) << k;
}

TEST(EncodeTable, FallingCurveStoresNegativeSlopes) {
    const float falling[3] = {1.0f, 0.5f, 0.0f};
    EncodeTable t = builtTable(VRK_TRANSFER_LINEAR, falling, 3, VRK_SAMPLE_U8);
    EXPECT_EQ(packedValue(t, 0), 255);
    EXPECT_EQ(packedSlope(t, 0), -3);  // trunc(0.5 - 255 + 251.015625)
    EXPECT_EQ(packedValue(t, 63), 0);
    // Every segment of a strictly falling curve has a negative slope.
    for (int k = 0; k < 63; ++k) EXPECT_LT(packedSlope(t, k), 0) << k;
}

TEST(EncodeTable, SteepSixteenBitSegmentsKeepTheirSlope) {
    // Gamma 0.25 and brightness 4 as the application's curve makes them: the first sRGB
    // segment rises by more than 32767 levels.
    float gamma[256], bright[256];
    for (int i = 0; i < 256; ++i) {
        gamma[i] = powf(i / 255.0f, 0.25f);
        bright[i] = fminf(1.0f, 4.0f * i / 255.0f);
    }
    for (const float* curve : {gamma, bright}) {
        EncodeTable t = builtTable(VRK_TRANSFER_SRGB, curve, 256, VRK_SAMPLE_U16);
        // A slope above 32767 does not fit the signed low 16 bits, so the wide slopes array
        // carries it.
        EXPECT_GT(t.slopes[0], 32767);
        int32_t next = packedValue(t, 1);
        // The full-width slope still joins each segment to the next start exactly.
        EXPECT_EQ(packedValue(t, 0) + t.slopes[0], next);  // the segment ends where the next starts
        // A dark sample inside the segment encodes between the two ends, never wrapped.
        int32_t mid = encodeLevel16(t, 1.0f / 128);
        EXPECT_GT(mid, packedValue(t, 0));
        EXPECT_LT(mid, next);
    }
}

// ---- The spline ----------------------------------------------------------------------

namespace {

// Uniform cubic B-spline from its textbook weights, in double precision.
double referenceSpline(const float* c, int n, double e) {
    // The position p in sample units splits into a segment i and a fraction f. For example n = 5
    // and e = 0.3 give p = 1.2, i = 1 and f = 0.2.
    double p = e * (n - 1);
    // At or past the end the last sample is returned unblended, so e = 1 gives c[n-1] exactly.
    if (p >= n - 1) return c[n - 1];
    int i = int(p);
    double f = p - i;
    auto at = [&](int j) -> double {
        // The ghost points are mirrored. At f = 0 the value is (2c0 - c1 + 4c0 + c1) / 6 = c0, so
        // the spline passes through its first sample.
        if (j < 0) return 2.0 * c[0] - c[1];
        if (j >= n) return 2.0 * c[n - 1] - c[n - 2];
        return c[j];
    };
    // The four basis weights sum to 1 for every f, so a straight line of samples is reproduced.
    double w0 = (1 - f) * (1 - f) * (1 - f) / 6, w3 = f * f * f / 6;
    double w1 = (3 * f * f * f - 6 * f * f + 4) / 6, w2 = (-3 * f * f * f + 3 * f * f + 3 * f + 1) / 6;
    double v = at(i - 1) * w0 + at(i) * w1 + at(i + 1) * w2 + at(i + 2) * w3;
    // Overshoot between samples is clamped to 0..1, as the engine's curve is expected to do.
    return v < 0 ? 0 : v > 1 ? 1 : v;
}

}  // namespace

TEST(ToneCurve, MatchesTheTextbookSpline) {
    const float wavy[6] = {0.1f, 0.6f, 0.2f, 0.9f, 0.5f, 0.7f};
    const float overshoot[4] = {0.0f, 1.0f, 0.0f, 1.0f};  // clamped where it leaves 0..1
    struct {
        const float* c;
        int n;
    } curves[] = {{wavy, 6}, {overshoot, 4}, {kIdentity5, 5}};
    for (auto& curve : curves) {
        // All 65 positions from 0 to 1 in steps of 1/64 are compared, to within 1e-5.
        for (int s = 0; s <= 64; ++s) {
            double e = s / 64.0;
            SCOPED_TRACE(testing::Message() << "n " << curve.n << " e " << e);
            EXPECT_NEAR(evalToneCurve(curve.c, curve.n, float(e)),
                        referenceSpline(curve.c, curve.n, e), 1e-5);
        }
    }
}

TEST(ToneCurve, EndsAndIdentity) {
    const float c[4] = {0.3f, 0.4f, 0.8f, 0.6f};
    EXPECT_NEAR(evalToneCurve(c, 4, 0.0f), 0.3f, 1e-6);  // mirrored point: through c_0
    // EXPECT_EQ rather than NEAR: at and past the end the stored sample comes back unchanged.
    EXPECT_EQ(evalToneCurve(c, 4, 1.0f), 0.6f);           // the last sample itself
    EXPECT_EQ(evalToneCurve(c, 4, 1.5f), 0.6f);
    for (float e : {0.0f, 0.1f, 0.37f, 0.5f, 0.8125f, 0.99f}) EXPECT_NEAR(evalToneCurve(kIdentity5, 5, e), e, 1e-6);
}

TEST(ToneCurve, ThreeSamplesReadNothingBeyondTheThird) {
    // Exactly three floats of heap: the sanitizer build sees any read past them.
    float* c = static_cast<float*>(malloc(3 * sizeof(float)));
    c[0] = 0.0f;
    c[1] = 0.5f;
    c[2] = 1.0f;
    // e runs up to 80/64 = 1.25, so inputs past the end are also covered, and they must give 1.
    for (int s = 0; s <= 80; ++s) EXPECT_NEAR(evalToneCurve(c, 3, s / 64.0f), fminf(s / 64.0f, 1.0f), 1e-6);
    // Three samples on a line are the identity too: the tables agree with the
    // five-sample identity's to within rounding.
    for (int32_t type : {VRK_SAMPLE_U8, VRK_SAMPLE_U16}) {
        EncodeTable t = builtTable(VRK_TRANSFER_SRGB, c, 3, type);
        EncodeTable ref = builtTable(VRK_TRANSFER_SRGB, kIdentity5, 5, type);
        for (int k = 0; k < 64; ++k) {
            // The three-sample and five-sample identities may differ by one level or one slope
            // step, from rounding.
            EXPECT_NEAR(packedValue(t, k), packedValue(ref, k), 1) << type << " " << k;
            EXPECT_NEAR(t.slopes[k], ref.slopes[k], 1) << type << " " << k;
        }
    }
    free(c);
}

TEST(ToneCurve, SamplesOutsideTheRangeStayInsideTheTable) {
    // The samples are below 0, NaN and above 1.
    const float wild[3] = {-2.0f, NAN, 7.0f};
    EncodeTable t = builtTable(VRK_TRANSFER_LINEAR, wild, 3, VRK_SAMPLE_U8);
    EXPECT_EQ(packedValue(t, 63), 255);
    for (int k = 0; k < 64; ++k) {
        EXPECT_GE(packedValue(t, k), 0) << k;
        EXPECT_LE(packedValue(t, k), 255) << k;
        // Even so, levels stay in 0..255 and slopes within one full range, and the last entry is
        // 255.
        EXPECT_LE(abs(t.slopes[k]), 255) << k;
    }
}

// ---- VrkDRC_PreRender ------------------------------------------------------------------

namespace {

struct Allocator {
    int allocations = 0;
    int failFrom = -1;  // allocation number from which allocate fails, -1 never
};
// The callbacks take only a size, with no user pointer, so their state lives in this global.
Allocator gAlloc;

void* countingAllocate(uint32_t size) {
    // n counts from 0 and is counted even for calls that fail.
    int n = gAlloc.allocations++;
    // With failFrom = k, call k and every call after it return null.
    if (gAlloc.failFrom >= 0 && n >= gAlloc.failFrom) return nullptr;
    return malloc(size);
}
void countingFree(void* p) { free(p); }

ImageDesc rgbx8(int32_t w, int32_t h, int32_t transfer = VRK_TRANSFER_SRGB) {
    return {w, h, VRK_MODEL_RGBX, 1, VRK_EXTRA_LAST, 0, VRK_RESERVED6, VRK_SAMPLE_U8, transfer};
}

class PreRender : public testing::Test {
protected:
    void SetUp() override {
        // The counters are reset before each test, so counts start at the context's own
        // allocations.
        gAlloc = Allocator();
        InitParams init = {1, 0, 0, 64, 48, 0, countingAllocate, countingFree};
        ASSERT_EQ(VrkInitialise(&ctx, init), VRK_OK);
    }
    void TearDown() override { VrkClose(ctx); }
    const EncodeTable& table() const { return ctx->outputFormat.encodeTable; }
    float blend() const { return ctx->paramTable.blendFactor.value; }
    EngineContext* ctx = nullptr;
};

}  // namespace

TEST_F(PreRender, BlendValues) {
    struct {
        int32_t blend;
        int32_t result;
        float stored;  // the factor afterwards; a refused blend keeps 0.5 from before
    } cases[] = {{0, VRK_OK, 0.0f},     {100, VRK_OK, 100.0f / 101.0f}, {101, VRK_OK, 1.0f},
                 {102, VRK_ERR_RANGE, 0.5f}, {-1, VRK_ERR_RANGE, 0.5f}};
    const float falling[3] = {1.0f, 0.5f, 0.0f};
    ToneCurve fall = {3, falling};
    for (auto& c : cases) {
        SCOPED_TRACE(c.blend);
        // Each case starts from a known state: the identity curve at 8 x 8, then a factor of 0.5
        // that a refused blend must leave in place.
        ctx->paramTable.blendFactor.value = 0.5f;
        ToneCurve id = {5, kIdentity5};
        ASSERT_EQ(VrkDRC_PreRender(ctx, rgbx8(8, 8), &id, 50), VRK_OK);
        ctx->paramTable.blendFactor.value = 0.5f;
        // The curve, table and size given with the blend are in force whatever the blend.
        EXPECT_EQ(VrkDRC_PreRender(ctx, rgbx8(6, 4), &fall, c.blend), c.result);
        EXPECT_EQ(blend(), c.stored);
        // Level 255 at entry 0 is the falling curve's, so the table was rebuilt even when the
        // blend was refused.
        EXPECT_EQ(packedValue(table(), 0), 255);
        EXPECT_EQ(ctx->outputFormat.width, 6);
        EXPECT_EQ(ctx->outputFormat.height, 4);
        EXPECT_EQ(ctx->toneCurve.count, 3u);
    }
    // The same 100 / 101 factor checked against its decimal value.
    EXPECT_FLOAT_EQ(100.0f / 101.0f, 0.990099f);
}

TEST_F(PreRender, FirstCallBuildsTheTable) {
    ASSERT_EQ(VrkDRC_PreRender(ctx, rgbx8(8, 8), nullptr, 80), VRK_OK);
    EXPECT_EQ(ctx->outputFormat.pixelFormat, VRK_FMT_RGBX8);
    // Without a curve the identity stored at initialisation is used: slope 34 matches the 8-bit
    // sRGB identity's first entry.
    EXPECT_EQ(packedSlope(table(), 0), 34);  // the stored identity curve, sRGB
    EXPECT_EQ(packedValue(table(), 63), 255);
}

TEST_F(PreRender, RebuildsOnlyForANewLayoutOrACurve) {
    ToneCurve id = {5, kIdentity5};
    ASSERT_EQ(VrkDRC_PreRender(ctx, rgbx8(8, 8), &id, 80), VRK_OK);
    const uint32_t marker = 0xDEADBEEFu;
    // The marker detects whether a later call rebuilt the table.
    ctx->outputFormat.encodeTable.entries[5] = marker;
    // No curve, same layout, other size: kept.
    ASSERT_EQ(VrkDRC_PreRender(ctx, rgbx8(16, 2), nullptr, 80), VRK_OK);
    EXPECT_EQ(table().entries[5], marker);
    EXPECT_EQ(ctx->outputFormat.width, 16);
    // A curve: rebuilt.
    ASSERT_EQ(VrkDRC_PreRender(ctx, rgbx8(16, 2), &id, 80), VRK_OK);
    EXPECT_NE(table().entries[5], marker);
    // A new layout (only the transfer): rebuilt from the stored curve.
    ctx->outputFormat.encodeTable.entries[5] = marker;
    ASSERT_EQ(VrkDRC_PreRender(ctx, rgbx8(16, 2, VRK_TRANSFER_LINEAR), nullptr, 80), VRK_OK);
    // A linear table rebuilt from the stored identity: 255 x 5 / 64 + 0.5 = 20.4, so 20.
    EXPECT_EQ(packedValue(table(), 5), int32_t(255.0 * 5 / 64 + 0.5));
}

TEST_F(PreRender, CurveCopyIsReusedWhileTheCountStays) {
    const float a[5] = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f};
    float b[7] = {0.0f, 0.2f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    ToneCurve ca = {5, a}, cb = {7, b};
    float* initial = ctx->toneCurve.samples;
    int before = gAlloc.allocations;
    ASSERT_EQ(VrkDRC_PreRender(ctx, rgbx8(8, 8), &ca, 80), VRK_OK);
    // A five-sample curve is copied into the five-sample array held since initialisation, with no
    // new allocation.
    EXPECT_EQ(ctx->toneCurve.samples, initial);  // the initial five-sample array
    EXPECT_EQ(gAlloc.allocations, before);
    EXPECT_EQ(ctx->toneCurve.samples[4], 0.4f);
    ASSERT_EQ(VrkDRC_PreRender(ctx, rgbx8(8, 8), &cb, 80), VRK_OK);
    // Seven samples need one new array.
    EXPECT_EQ(gAlloc.allocations, before + 1);
    b[6] = 0.1f;  // the caller's array is the caller's again
    EXPECT_EQ(ctx->toneCurve.samples[6], 0.8f);
    // The copy still ends at 0.8, so the last entry is 204, not the caller's changed 0.1.
    EXPECT_EQ(packedValue(table(), 63), 204);
}

TEST_F(PreRender, FailedCopyLeavesNoCurveAndTouchesNothingElse) {
    ToneCurve id = {5, kIdentity5};
    ASSERT_EQ(VrkDRC_PreRender(ctx, rgbx8(8, 8), &id, 80), VRK_OK);
    EncodeTable before = table();
    const float longer[6] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    ToneCurve six = {6, longer};
    // The next allocation and all later ones fail.
    gAlloc.failFrom = gAlloc.allocations;
    EXPECT_EQ(VrkDRC_PreRender(ctx, rgbx8(4, 4, VRK_TRANSFER_LINEAR), &six, 20), VRK_ERR_NO_MEMORY);
    // After the failed copy no curve is held.
    EXPECT_EQ(ctx->toneCurve.count, 0u);
    EXPECT_EQ(ctx->toneCurve.samples, nullptr);
    // The table, the size and the 80 / 101 factor from the previous call are all kept.
    EXPECT_EQ(memcmp(&before, &table(), sizeof before), 0);
    EXPECT_EQ(ctx->outputFormat.width, 8);
    EXPECT_FLOAT_EQ(blend(), 80.0f / 101.0f);
    // Without a curve held, a call without one is refused; a curve brings it back.
    EXPECT_EQ(VrkDRC_PreRender(ctx, rgbx8(4, 4, VRK_TRANSFER_LINEAR), nullptr, 20), VRK_ERR_RANGE);
    EXPECT_EQ(ctx->outputFormat.width, 8);
    gAlloc.failFrom = -1;
    // With allocation working again, a curve restores a usable state.
    EXPECT_EQ(VrkDRC_PreRender(ctx, rgbx8(4, 4, VRK_TRANSFER_LINEAR), &six, 20), VRK_OK);
    EXPECT_EQ(ctx->toneCurve.count, 6u);
}

TEST_F(PreRender, RefusedDescriptionCopiesNoCurve) {
    const float a[5] = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f};
    ToneCurve ca = {5, a};
    ImageDesc bad = rgbx8(8, 8);
    bad.reserved6 = 1;
    EXPECT_EQ(VrkDRC_PreRender(ctx, bad, &ca, 500), VRK_ERR_FORMAT);
    // The stored curve is still the initial identity ending at 1.0, not a's 0.4.
    EXPECT_EQ(ctx->toneCurve.samples[4], 1.0f);
    // No VrkDRC_PreRender has succeeded, so the pixel format is still 0.
    EXPECT_EQ(ctx->outputFormat.pixelFormat, 0);
}
