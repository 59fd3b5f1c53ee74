// Pixel formats, the input lookup tables and their readers, and what a new
// input description rebuilds.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <limits>

#include "caller_fixtures.h"
#include "context.h"
#include "formats.h"

using fixtures::descFor;

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Fills every entry with -12345 before building, so an entry the builder skips shows up as that
// value instead of leftover memory. The analysis flag is passed both as the fifth argument (the
// floor at 1/range) and as the sixth (the logarithm), so analysis tables here always get both.
LookupTable table(int32_t transfer, int32_t sampleType, bool analysis, int32_t range) {
    LookupTable t;
    for (float& e : t.entries) e = -12345.0f;
    buildInputTable(t, transfer, sampleType, analysis, range, analysis);
    return t;
}

// The smallest linear value an analysis table keeps, e.g. range 3300 gives about 0.000303 and
// range 2 gives 0.5.
float floorOf(int32_t range) { return 1.0f / float(range); }

// Reference value of an analysis entry: ln(max(linear, 1/range)), so zero and anything under the
// floor read ln(1/range).
float lnFloored(float linear, int32_t range) {
    float f = floorOf(range);
    return logf(linear > f ? linear : f);
}

// Reference decoding of a sample in 0..1 (16-bit and float tables).
float srgbDecode(float x) {
    // Piecewise curve: a linear segment below 0.04045 and a 2.4 power above it. The 8-bit table
    // uses its own per-byte constants and is checked against those instead.
    return x < 0.04045f ? x * 0.07739938f : powf(x * 0.94786733f + 0.0521327f, 2.4f);
}

// Initialises in the constructor and closes in the destructor, so every test releases its context
// even when an assertion stops it early. A failed initialise is only an EXPECT, so the test body
// still runs.
struct ContextHolder {
    EngineContext* ctx = nullptr;
    explicit ContextHolder(InitParams init) { EXPECT_EQ(VrkInitialise(&ctx, init), VRK_OK); }
    ~ContextHolder() { VrkClose(ctx); }
};

}  // namespace

// ---- Format codes ---------------------------------------------------------

TEST(Formats, EveryListedDescriptionSelectsItsCode) {
    // Each listed code is tried with four transfer values, including 0 and the unlisted 77. The
    // selected code must never depend on the transfer.
    ContextHolder h(fixtures::fullInit(64, 48));
    for (int32_t code : fixtures::kAllFormats) {
        for (int32_t transfer : {2, 3, 0, 77})
            EXPECT_EQ(validateImageDesc(*h.ctx, descFor(code, 64, 48, transfer)), code)
                << "code " << code << " transfer " << transfer;
    }
}

TEST(Formats, RefusedDescriptions) {
    ContextHolder h(fixtures::fullInit(64, 48));
    struct Case {
        const char* what;
        ImageDesc desc;
    };
    ImageDesc rgb8 = descFor(VRK_FMT_RGB8, 10, 10);
    // Overwrites the word-th 32-bit word of a copy of the description. The case indices therefore
    // follow the field order of ImageDesc, and reordering its fields silently changes what each
    // case tests.
    auto with = [](ImageDesc d, int word, int32_t value) {
        reinterpret_cast<int32_t*>(&d)[word] = value;
        return d;
    };
    const Case cases[] = {
        {"reserved6 other than 2", with(rgb8, 6, 3)},
        {"RGBX model without the extra position", with(descFor(VRK_FMT_RGBX8, 8, 8), 4, 0)},
        {"16-bit samples with four samples a pixel", with(descFor(VRK_FMT_RGBX8, 8, 8), 7, 2)},
        {"16-bit planar YCbCr", with(descFor(VRK_FMT_YCC444P, 8, 8), 7, 2)},
        {"float XYCC", with(descFor(VRK_FMT_XYCC8, 8, 8), 7, 6)},
        {"planar model marked interleaved", with(descFor(VRK_FMT_YCC420P, 8, 8), 3, 1)},
        {"chroma layout on an interleaved model", with(rgb8, 5, 1)},
        {"sample type 1", with(rgb8, 7, 1)},
        {"wider than the context", descFor(VRK_FMT_RGB8, 65, 48)},
        {"taller than the context", descFor(VRK_FMT_RGB8, 64, 49)},
        {"width 0", descFor(VRK_FMT_RGB8, 0, 10)},
        {"height 0", descFor(VRK_FMT_RGB8, 10, 0)},
        {"negative width", descFor(VRK_FMT_RGBF, -3, 10)},
        {"negative height", descFor(VRK_FMT_RGBF, 3, -10)},
    };
    // Each case must fail with VRK_ERR_FORMAT specifically, not with any other error.
    for (const Case& c : cases)
        EXPECT_EQ(validateImageDesc(*h.ctx, c.desc), VRK_ERR_FORMAT) << c.what;
}

TEST(Formats, PreviewContextMakesNoSizeTestButRefusesEmptyImages) {
    // A context sized 0 x 0 would refuse every image unless preview mode skips the size comparison
    // against the context.
    InitParams init = fixtures::fullInit(0, 0);
    init.previewMode = 1;
    ContextHolder h(init);
    EXPECT_EQ(validateImageDesc(*h.ctx, descFor(VRK_FMT_RGBF, 3000, 2000)), VRK_FMT_RGBF);
    // Even without a size limit, a zero width is still refused.
    EXPECT_EQ(validateImageDesc(*h.ctx, descFor(VRK_FMT_RGBF, 0, 2000)), VRK_ERR_FORMAT);
}

TEST(Formats, SameImageFormatComparesLayoutAndTransferOnly) {
    // Zeroed first so fields that setInputFormat leaves alone cannot make the comparison differ by
    // chance.
    FormatState s;
    memset(&s, 0, sizeof s);
    setInputFormat(s, fixtures::analysisFor(VRK_FMT_RGBX8, 10, 10, 3300, 3), VRK_FMT_RGBX8);
    // A different width and height (99 x 7 against 10 x 10) still counts as the same format when
    // layout and transfer match.
    EXPECT_TRUE(sameImageFormat(s, descFor(VRK_FMT_RGBX8, 99, 7, 3)));
    // Transfer 5 against the stored 3 makes the formats differ.
    EXPECT_FALSE(sameImageFormat(s, descFor(VRK_FMT_RGBX8, 10, 10, 5)));
    EXPECT_FALSE(sameImageFormat(s, descFor(VRK_FMT_XRGB8, 10, 10, 3)));
}

// ---- 8-bit tables ---------------------------------------------------------

TEST(Tables8, LinearAnalysisFloorsAtOneOverTheRange) {
    // Range 2: ln(0.5) for every byte up to 127, ln(v / 255) from 128 on.
    LookupTable t = table(VRK_TRANSFER_LINEAR, VRK_SAMPLE_U8, true, 2);
    // With range 2 the floor is 0.5. Byte 127 gives 127/255 ≈ 0.498, below the floor, while byte
    // 128 gives ≈ 0.502, above it, so the switch happens between those two bytes.
    for (uint32_t v = 0; v < 256; ++v) {
        float expected = v <= 127 ? logf(0.5f) : logf(float(v) * 0.003921569f);
        EXPECT_EQ(readTable8(t, v), expected) << v;
    }
    // 255 times the per-byte step rounds to exactly 1 in single precision, so the logarithm is
    // exactly 0.
    EXPECT_EQ(readTable8(t, 255), 0.0f);  // white reads 0
}

TEST(Tables8, SrgbSegmentsMeetBetweenBytes10And11) {
    LookupTable render = table(VRK_TRANSFER_SRGB, VRK_SAMPLE_U8, false, 3300);
    EXPECT_EQ(render.entries[0], 0.0f);
    // Byte 10 is the last on the linear segment and byte 11 the first on the power segment. Both
    // are compared bit for bit, so the table must compute them with these same expressions.
    EXPECT_EQ(render.entries[10], 10.0f * 0.000303527f);
    EXPECT_EQ(render.entries[11], powf(11.0f * 0.003717127f + 0.0521327f, 2.4f));
    // White decodes a hair above 1 in single precision.
    EXPECT_NEAR(render.entries[255], 1.0000002f, 1.2e-7f);
    EXPECT_GT(render.entries[255], 1.0f);
    // Strict increase across all 256 bytes also shows the two segments do not overlap or step
    // backwards at the join.
    for (uint32_t v = 1; v < 256; ++v) EXPECT_GT(render.entries[v], render.entries[v - 1]) << v;

    // A range of 1e9 puts the floor below every nonzero byte, so only entry 0 is floored.
    LookupTable analysis = table(VRK_TRANSFER_SRGB, VRK_SAMPLE_U8, true, 1000000000);
    EXPECT_EQ(analysis.entries[10], logf(10.0f * 0.000303527f));
    // ln(1.0000002) is about 2.4e-7, so white reads just above 0 rather than exactly 0.
    EXPECT_NEAR(analysis.entries[255], 2.4e-7f, 1.2e-7f);
    EXPECT_EQ(analysis.entries[0], logf(1.0f / 1e9f));
}

TEST(Tables8, TheFloorAndTheLogarithmAreSeparateSwitches) {
    LookupTable t;
    // Floor on, logarithm off: entry 0 reads the floor 1/4 itself, and white stays linear.
    buildInputTable(t, VRK_TRANSFER_LINEAR, VRK_SAMPLE_U8, true, 4, false);
    EXPECT_EQ(t.entries[0], 0.25f);
    EXPECT_EQ(t.entries[255], 255.0f * 0.003921569f);
    buildInputTable(t, VRK_TRANSFER_LINEAR, VRK_SAMPLE_U8, false, 4, false);
    // With the floor off too, black keeps its linear value 0.
    EXPECT_EQ(t.entries[0], 0.0f);
}

// ---- 16-bit tables --------------------------------------------------------

TEST(Tables16, AnalysisReadsItsListedPoints) {
    for (int32_t transfer : {VRK_TRANSFER_LINEAR, VRK_TRANSFER_SRGB}) {
        bool srgb = transfer == VRK_TRANSFER_SRGB;
        LookupTable t = table(transfer, VRK_SAMPLE_U16, true, 3300);
        const float* e = t.entries;
        float black = lnFloored(0.0f, 3300);
        // A 16-bit 0 reads entry 272, the last of the black run 257..272, which all hold
        // ln(1/range).
        EXPECT_EQ(readAnalysis16(t, 0), e[272]);
        EXPECT_EQ(e[272], black);
        for (int i = 257; i < 273; ++i) EXPECT_EQ(e[i], black) << i;
        // Entry 0 is the knot at 65536, i.e. linear 1.0, so its logarithm is 0 whatever the
        // transfer.
        EXPECT_EQ(e[0], 0.0f);  // entry 0 sits at 1.0
        EXPECT_EQ(readAnalysis16(t, 32768), e[16]);
        EXPECT_EQ(e[16], lnFloored(srgb ? srgbDecode(0.5f) : 0.5f, 3300));
        // 65535 lies between entries 1 and 0 at 4094/4096.
        float t65535 = 4094.0f / 4096.0f;
        // Entry 1 sits at 63488 and entry 0 at 65536. (65535 - 63488) / 2048 = 2047/2048 =
        // 4094/4096 of the way towards entry 0.
        EXPECT_EQ(readAnalysis16(t, 65535), e[1] + (e[0] - e[1]) * t65535);
        // Every knot (16 + j) * 2^(11 - k) reads entry 16k + 16 - j exactly.
        for (int k = 0; k < 16; ++k) {
            for (int j = 0; j < 16; ++j) {
                // Sixteen knots per octave with the index falling as the value rises. For example
                // k = 0, j = 0 gives 32768 at entry 16, j = 15 gives 63488 at entry 1, and k = 15,
                // j = 0 gives 1 at entry 256.
                float value = float(16 + j) * ldexpf(1.0f, 11 - k);
                int index = 16 * k + 16 - j;
                float x = value / 65536.0f;
                EXPECT_EQ(e[index], lnFloored(srgb ? srgbDecode(x) : x, 3300)) << k << "," << j;
                // Knots below 1 or between integers have no 16-bit input that lands on them, so
                // only their stored entries are checked.
                if (value >= 1.0f && value == floorf(value)) {
                    EXPECT_EQ(readAnalysis16(t, uint32_t(value)), e[index]) << value;
                }
            }
        }
    }
}

// Largest error of interpolating ln(max(x, f)) linearly between entries whose
// positions differ by the ratio 1 + h: about h^2 / 8 on the smooth part, up
// to h / 4 in the step that holds the floor's corner.
float interpolationBound(float x, float f, float h) {
    // Inside this band one interpolation step spans both the flat floor and the rising logarithm,
    // so the quadratic smooth-part bound does not hold there.
    bool corner = x > f / (1.0f + h) && x < f * (1.0f + h);
    return corner ? h / 4.0f : h * h / 8.0f * 1.1f + 1e-6f;
}

TEST(Tables16, AnalysisReaderFollowsTheLogarithmEverywhere) {
    // Both ranges are tried so the floor's corner falls at different positions in the table.
    for (int32_t range : {3300, 100000}) {
        LookupTable t = table(VRK_TRANSFER_LINEAR, VRK_SAMPLE_U16, true, range);
        float previous = readAnalysis16(t, 0);
        // All 65535 nonzero inputs are checked. The reader must never decrease, and it must stay
        // within the bound for h = 1/16, the largest gap ratio between neighbouring knots.
        for (uint32_t v = 1; v < 65536; ++v) {
            float x = float(v) / 65536.0f;
            float got = readAnalysis16(t, v);
            ASSERT_GE(got, previous) << v;
            ASSERT_NEAR(got, lnFloored(x, range), interpolationBound(x, floorOf(range), 1.0f / 16))
                << v;
            previous = got;
        }
    }
}

TEST(Tables16, RenderReaderInterpolatesItsUniformTable) {
    LookupTable linear = table(VRK_TRANSFER_LINEAR, VRK_SAMPLE_U16, false, 3300);
    for (uint32_t v = 0; v < 65536; ++v)
        ASSERT_EQ(readRender16(linear, v), float(v) / 65536.0f) << v;  // exact in binary
    LookupTable srgb = table(VRK_TRANSFER_SRGB, VRK_SAMPLE_U16, false, 3300);
    // The sRGB render table has 257 uniform entries at i/256, one more than the 256 steps, so the
    // last step has an upper end to interpolate to.
    for (int i = 0; i <= 256; ++i) EXPECT_EQ(srgb.entries[i], srgbDecode(float(i) / 256.0f)) << i;
    EXPECT_EQ(readRender16(srgb, 0), 0.0f);
    // 128 << 8 = 32768 lands exactly on entry 128, with no interpolation.
    EXPECT_EQ(readRender16(srgb, 128 << 8), srgb.entries[128]);
    // 65535 = 255 * 256 + 255, so it reads entry 255 plus 255/256 of the step to entry 256.
    EXPECT_EQ(readRender16(srgb, 65535),
              srgb.entries[255] + (srgb.entries[256] - srgb.entries[255]) * (255.0f / 256.0f));
    for (uint32_t v = 0; v < 65536; v += 7)
        ASSERT_NEAR(readRender16(srgb, v), srgbDecode(float(v) / 65536.0f), 2e-5f) << v;
}

// ---- float tables ---------------------------------------------------------

TEST(TablesFloat, AnalysisEntriesSitEightAnOctaveFromTwoToTheMinus31) {
    // The same table layout is expected for all three ranges. Even at 1e9 the floor (1e-9) lies
    // above 2^-31 (about 4.7e-10), so entry 0 is floored in every case.
    for (int32_t range : {2, 3300, 1000000000}) {
        LookupTable t = table(VRK_TRANSFER_LINEAR, VRK_SAMPLE_F32, true, range);
        const float* e = t.entries;
        // Eight entries per octave: 1.0 is 31 octaves above 2^-31, giving index 31 * 8 = 248.
        // Every analysis entry carries +0.0002 on top of its logarithm.
        EXPECT_EQ(e[248], 0.0002f);  // a white linear sample reads 0.0002
        EXPECT_EQ(readAnalysisFloat(t, 1.0f), e[248]);
        EXPECT_EQ(e[0], logf(floorOf(range)) + 0.0002f);
        EXPECT_EQ(readAnalysisFloat(t, 0.0f), e[0]);
        EXPECT_EQ(readAnalysisFloat(t, ldexpf(1.0f, -31)), e[0]);
        EXPECT_EQ(e[256], logf(2.0f) + 0.0002f);
        // One octave down is eight entries: 0.5 sits at 240.
        EXPECT_EQ(readAnalysisFloat(t, 0.5f), e[240]);
        // Within an octave the entries step by 1/8 of the octave's base, so 1.5 = 1 + 4/8 sits at
        // 248 + 4 = 252.
        EXPECT_EQ(readAnalysisFloat(t, 1.5f), e[252]);  // an entry of its own
        // Half way between entries 248 (1.0) and 249 (1.125).
        EXPECT_EQ(readAnalysisFloat(t, 1.0625f), e[248] + (e[249] - e[248]) * 0.5f);
    }
}

TEST(TablesFloat, AnalysisReaderFollowsTheLogarithmInItsRange) {
    LookupTable t = table(VRK_TRANSFER_LINEAR, VRK_SAMPLE_F32, true, 3300);
    float previous = readAnalysisFloat(t, 0.0f);
    // The multiplicative step of 1.001 covers about fifteen octaves, from 1e-6 up to just below 2,
    // where the table ends.
    for (float x = 1e-6f; x < 2.0f; x *= 1.001f) {
        float got = readAnalysisFloat(t, x);
        ASSERT_GE(got, previous) << x;
        // The bound uses h = 1/8 because float entries are eight to the octave.
        ASSERT_NEAR(got, lnFloored(x, 3300) + 0.0002f,
                    interpolationBound(x, floorOf(3300), 1.0f / 8))
            << x;
        previous = got;
    }
    LookupTable s = table(VRK_TRANSFER_SRGB, VRK_SAMPLE_F32, true, 3300);
    // The sRGB curve is not a straight line in the logarithm between entries, so only a coarse
    // tolerance of 2e-2 is checked here.
    for (float x = 1e-6f; x < 2.0f; x *= 1.01f)
        ASSERT_NEAR(readAnalysisFloat(s, x), lnFloored(srgbDecode(x), 3300) + 0.0002f, 2e-2f) << x;
}

TEST(TablesFloat, AnalysisSamplesOutsideTheRangeReadTheTableEnds) {
    LookupTable t = table(VRK_TRANSFER_LINEAR, VRK_SAMPLE_F32, true, 3300);
    struct Case {
        float sample;
        int entry;
    };
    // Anything below 2^-31 reads entry 0, including -0, negatives, -inf, subnormals, FLT_MIN and a
    // NaN with its sign bit set. Anything at or above 2, including +inf and a positive NaN, reads
    // entry 256.
    const Case cases[] = {
        {-0.0f, 0},          {-1.0f, 0},  {-kInf, 0},    {-kNaN, 0}, {1e-30f, 0},
        {ldexpf(1.0f, -32), 0}, {1e-45f, 0}, {std::numeric_limits<float>::min(), 0},
        {2.0f, 256},         {3.0f, 256}, {1e30f, 256}, {kInf, 256}, {kNaN, 256},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readAnalysisFloat(t, c.sample), t.entries[c.entry]) << c.sample;
    // The largest float below 2 still interpolates inside the table.
    float below2 = nextafterf(2.0f, 0.0f);
    // nextafterf(2, 0) must still interpolate inside the top step rather than reading past entry
    // 256.
    EXPECT_LE(readAnalysisFloat(t, below2), t.entries[256]);
    EXPECT_GT(readAnalysisFloat(t, below2), t.entries[255]);
}

TEST(TablesFloat, RenderTableAndItsSrgbReader) {
    LookupTable t = table(VRK_TRANSFER_SRGB, VRK_SAMPLE_F32, false, 3300);
    const float* e = t.entries;
    for (int i = 0; i <= 256; ++i) EXPECT_EQ(e[i], srgbDecode(float(i) / 256.0f)) << i;
    // Entry 257 repeats entry 256, so an interpolation whose lower index is 256 reads entry 256
    // rather than stepping past the table.
    EXPECT_EQ(e[257], e[256]);
    EXPECT_EQ(readRenderFloat(t, 0.0f), 0.0f);
    EXPECT_EQ(readRenderFloat(t, 1.0f), e[256]);
    EXPECT_EQ(readRenderFloat(t, 0.5f), e[128]);
    // 1/512 is half of a 1/256 step, so this input lands midway between entries 128 and 129.
    EXPECT_EQ(readRenderFloat(t, 0.5f + 1.0f / 512.0f), e[128] + (e[129] - e[128]) * 0.5f);
    for (float s = 0.0f; s <= 1.0f; s += 1.0f / 1000.0f)
        ASSERT_NEAR(readRenderFloat(t, s), srgbDecode(s), 2e-5f) << s;
    // Beyond [0, 1] the reader keeps to the table's ends.
    struct Case {
        float sample;
        int entry;
    };
    // Unlike the analysis reader, a positive NaN reads entry 0 here, and 257/256 is already past
    // the end and reads entry 256.
    const Case ends[] = {{-0.0f, 0},  {-0.5f, 0},           {-kInf, 0},
                         {kNaN, 0},   {257.0f / 256.0f, 256}, {1.5f, 256},
                         {1e30f, 256}, {kInf, 256}};
    for (const Case& c : ends) EXPECT_EQ(readRenderFloat(t, c.sample), e[c.entry]) << c.sample;
}

// ---- What VrkDRC_PreAnalyze rebuilds --------------------------------------

TEST(PreAnalyzeRebuild, OnlyWhatChanged) {
    ContextHolder h(fixtures::fullInit(64, 48));
    EngineContext& ctx = *h.ctx;
    // Data pointers of all eight planes. A rebuild may change plane layout but must keep every
    // buffer where it is, with no reallocation.
    const float* dataBefore[] = {ctx.analysisPlane.data, ctx.gainPlane.data,
                                 ctx.blackLevelPlane.data, ctx.whiteLevelPlane.data,
                                 ctx.scratchPlane.data, ctx.pyramidScratch.data,
                                 ctx.rowBuffer.data, ctx.deviationPlane.data};
    auto dataUnmoved = [&] {
        const float* now[] = {ctx.analysisPlane.data, ctx.gainPlane.data,
                              ctx.blackLevelPlane.data, ctx.whiteLevelPlane.data,
                              ctx.scratchPlane.data, ctx.pyramidScratch.data,
                              ctx.rowBuffer.data, ctx.deviationPlane.data};
        return memcmp(now, dataBefore, sizeof now) == 0;
    };
    // Marks that a rebuild would overwrite.
    auto markTables = [&] {
        // 99 is a value no rebuilt table holds in entry 0, so a surviving 99 proves that table was
        // not rebuilt.
        ctx.inputFormat.analysisTable.entries[0] = 99.0f;
        ctx.inputFormat.renderTable.entries[0] = 99.0f;
    };
    auto tablesRebuilt = [&] {
        return ctx.inputFormat.analysisTable.entries[0] != 99.0f &&
               ctx.inputFormat.renderTable.entries[0] != 99.0f;
    };
    // 7777 is wider than any layout for this context, so a surviving 7777 proves the planes were
    // not laid out again.
    auto markPlanes = [&] { ctx.analysisPlane.width = ctx.rowBuffer.width = 7777; };
    auto planesLaidOut = [&] {
        return ctx.analysisPlane.width != 7777 && ctx.rowBuffer.width != 7777;
    };

    // The first description always rebuilds both (the context starts zeroed).
    AnalysisDesc a = fixtures::analysisFor(VRK_FMT_RGBF, 40, 30, 3300, 3);
    markTables();
    markPlanes();
    ASSERT_EQ(VrkDRC_PreAnalyze(&ctx, a), VRK_OK);
    EXPECT_TRUE(tablesRebuilt());
    EXPECT_TRUE(planesLaidOut());
    EXPECT_EQ(ctx.analysisPlane.width, 40u);
    // The stride is larger than the width, so rows are padded and stride and width must not be
    // used interchangeably.
    EXPECT_EQ(ctx.analysisPlane.stride, 48u);
    EXPECT_EQ(ctx.inputFormat.pixelFormat, VRK_FMT_RGBF);
    EXPECT_TRUE(dataUnmoved());

    struct Step {
        const char* what;
        AnalysisDesc desc;
        bool tables, planes;
    };
    AnalysisDesc transfer5 = fixtures::analysisFor(VRK_FMT_RGBF, 40, 30, 3300, 5);
    // The steps run in order, and each is compared with the state the step before it left.
    // Transfer 3 to 5 rebuilds the tables even though both are linear, a new range rebuilds only
    // the tables, and a size change, even height alone, only lays out the planes.
    const Step steps[] = {
        {"the same call again", a, false, false},
        {"transfer 3 -> 5 (both linear)", transfer5, true, false},
        {"a new dynamic range", fixtures::analysisFor(VRK_FMT_RGBF, 40, 30, 500, 5), true, false},
        {"a new size", fixtures::analysisFor(VRK_FMT_RGBF, 17, 48, 500, 5), false, true},
        {"a new height only", fixtures::analysisFor(VRK_FMT_RGBF, 17, 3, 500, 5), false, true},
        {"a new layout and size", fixtures::analysisFor(VRK_FMT_RGB8, 64, 48, 500, 5), true, true},
    };
    for (const Step& s : steps) {
        markTables();
        markPlanes();
        ASSERT_EQ(VrkDRC_PreAnalyze(&ctx, s.desc), VRK_OK) << s.what;
        EXPECT_EQ(tablesRebuilt(), s.tables) << s.what;
        EXPECT_EQ(planesLaidOut(), s.planes) << s.what;
        EXPECT_TRUE(dataUnmoved()) << s.what;
        // The parameter table's dynamic range follows every accepted call, including those that
        // rebuild nothing.
        EXPECT_EQ(ctx.paramTable.dynamicRange.value, s.desc.dynamicRange) << s.what;
        if (s.planes) {
            EXPECT_EQ(ctx.analysisPlane.width, uint32_t(s.desc.image.width)) << s.what;
            EXPECT_EQ(ctx.analysisPlane.height, uint32_t(s.desc.image.height)) << s.what;
        }
    }
    // The stored format is that of the last step: RGB8 at width 64, transfer 5, range 500.
    EXPECT_EQ(ctx.inputFormat.width, 64);
    EXPECT_EQ(ctx.inputFormat.transfer, 5);
    EXPECT_EQ(ctx.inputFormat.dynamicRange, 500);
}

TEST(PreAnalyzeRebuild, RefusedCallStoresNothing) {
    ContextHolder h(fixtures::fullInit(64, 48));
    EngineContext& ctx = *h.ctx;
    ASSERT_EQ(VrkDRC_PreAnalyze(&ctx, fixtures::analysisFor(VRK_FMT_RGB8, 20, 10, 700)), VRK_OK);
    FormatState before = ctx.inputFormat;
    PlaneDesc planeBefore = ctx.analysisPlane;
    // Dynamic range 1 and 9 grid columns are refused with VRK_ERR_RANGE, before the format is even
    // considered.
    AnalysisDesc badRange = fixtures::analysisFor(VRK_FMT_RGB16, 30, 30, 1);
    badRange.gridColumns = 9;
    EXPECT_EQ(VrkDRC_PreAnalyze(&ctx, badRange), VRK_ERR_RANGE);
    // Width 65 exceeds the 64-wide context, giving VRK_ERR_FORMAT.
    EXPECT_EQ(VrkDRC_PreAnalyze(&ctx, fixtures::analysisFor(VRK_FMT_RGB16, 65, 30, 900)),
              VRK_ERR_FORMAT);
    // The two refusals must leave the whole format state, the analysis plane, the range and the
    // grid columns exactly as the last accepted call set them.
    EXPECT_EQ(memcmp(&before, &ctx.inputFormat, sizeof before), 0);
    EXPECT_EQ(memcmp(&planeBefore, &ctx.analysisPlane, sizeof planeBefore), 0);
    EXPECT_EQ(ctx.paramTable.dynamicRange.value, 700);
    EXPECT_EQ(ctx.previewGrid.gridColumns, 4);
}
