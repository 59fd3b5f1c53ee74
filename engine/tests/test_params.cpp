// Parameters: the reported limits and defaults, the conversion VrkDRC_Process
// makes, and the values suggested for a dynamic range.
#include <gtest/gtest.h>

#include <string.h>

#include "caller_fixtures.h"
#include "context.h"
#include "params.h"

namespace {

// Each word gets kMark plus its index, so a word the code under test left alone is known by its
// value.
const int32_t kMark = 0x5A5A5A5A;

// DrcParams is read as ten consecutive int32_t words, and the tests below index it that way.
DrcParams marked() {
    DrcParams p;
    int32_t* w = reinterpret_cast<int32_t*>(&p);
    for (int i = 0; i < 10; ++i) w[i] = kMark + i;
    return p;
}

int32_t word(const DrcParams& p, int i) { return reinterpret_cast<const int32_t*>(&p)[i]; }
int32_t& word(DrcParams& p, int i) { return reinterpret_cast<int32_t*>(&p)[i]; }

DrcParams defaults() {
    DrcParams p = marked();
    VrkDRC_DefaultParameters(&p, VRK_PARAMS_DEFAULT);
    return p;
}

ParamTable defaultTable() {
    ParamTable t;
    setDefaultParamTable(t);
    return t;
}

// The records of the seven converted words, in the order they are tested.
const int kTestOrder[7] = {2, 3, 1, 0, 5, 6, 7};

// Word 4 has no record, and any index not listed falls to minPhaseWeight, so callers pass only the
// seven converted words.
ParamRecord& recordOfWord(ParamTable& t, int w) {
    switch (w) {
    case 0: return t.surroundWeight;
    case 1: return t.globalWeight;
    case 2: return t.meanScale;
    case 3: return t.varianceScale;
    case 5: return t.maxPhaseWeight;
    case 6: return t.minPassWeight;
    default: return t.minPhaseWeight;
    }
}

}  // namespace

TEST(Params, StoredTableHoldsTheDefaultsAndLimits) {
    ParamTable t = defaultTable();
    struct Case {
        const char* name;
        const ParamRecord& r;
        float value, min, max;
        int32_t autoSet;
    };
    // Each stored value sits 0.000001 above its percent fraction, for example 0.240001 for 24. The
    // five autoSet records are the five words suggestParamsForRange writes.
    const Case cases[] = {
        {"meanScale", t.meanScale, 0.240001f, 0.1f, 0.38f, 1},
        {"varianceScale", t.varianceScale, 0.200001f, 0.1f, 0.3f, 1},
        {"globalWeight", t.globalWeight, 0.700001f, 0.4f, 1.0f, 1},
        {"surroundWeight", t.surroundWeight, 0.900001f, 0.7f, 1.0f, 1},
        {"maxPhaseWeight", t.maxPhaseWeight, 0.800001f, 0.7f, 1.0f, 1},
        {"minPassWeight", t.minPassWeight, 0.850001f, 0.7f, 1.0f, 0},
        {"minPhaseWeight", t.minPhaseWeight, 0.250001f, 0.2f, 0.8f, 0},
        {"blendFactor", t.blendFactor, 1.0f, 0.0f, 1.0f, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.r.value, c.value) << c.name;
        EXPECT_EQ(c.r.min, c.min) << c.name;
        EXPECT_EQ(c.r.max, c.max) << c.name;
        EXPECT_EQ(c.r.autoSet, c.autoSet) << c.name;
    }
    EXPECT_EQ(t.blackLevelReductions.value, 0);
    EXPECT_EQ(t.whiteLevelReductions.value, 1);
    EXPECT_EQ(t.levelsReserved.value, 2);
    EXPECT_EQ(t.dynamicRange.value, 3300);
    EXPECT_EQ(t.dynamicRange.min, 2);
    EXPECT_EQ(t.dynamicRange.max, 1000000000);
    EXPECT_EQ(t.edgeAware, 0);
    EXPECT_EQ(t.nonlinearMerge, 0);
}

TEST(Params, DefaultParametersGivesMinimaDefaultsAndMaxima) {
    struct Case {
        int32_t which;
        int32_t words[10];  // word 4 is the mark
    };
    const int32_t m = kMark + 4;
    // Minima and maxima are the records' limits as percents: meanScale 0.1 gives 10 and 0.38 gives
    // 38. Every unlisted selector (3, -1, 7) gives the defaults, and word 4 keeps its mark.
    const Case cases[] = {
        {VRK_PARAMS_MIN, {70, 40, 10, 10, m, 70, 70, 20, 0, 0}},
        {VRK_PARAMS_DEFAULT, {90, 70, 24, 20, m, 80, 85, 25, 0, 0}},
        {VRK_PARAMS_MAX, {100, 100, 38, 30, m, 100, 100, 80, 0, 0}},
        {3, {90, 70, 24, 20, m, 80, 85, 25, 0, 0}},
        {-1, {90, 70, 24, 20, m, 80, 85, 25, 0, 0}},
        {7, {90, 70, 24, 20, m, 80, 85, 25, 0, 0}},
    };
    for (const Case& c : cases) {
        DrcParams p = marked();
        VrkDRC_DefaultParameters(&p, c.which);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(word(p, i), c.words[i]) << "which " << c.which << " word " << i;
    }
    // A null record returns without writing.
    VrkDRC_DefaultParameters(nullptr, VRK_PARAMS_DEFAULT);  // no record: nothing to fill
}

TEST(Params, PercentRoundsEachWayInSinglePrecision) {
    // 100 x 0.3 is 30.0000019 in single precision: its floor is 30, its ceiling 31.
    ParamRecord r{0.240001f, 0.3f, 0.3f, 0};
    // The maximum is rounded down and the minimum up, so each reported limit lies within the
    // record's range.
    EXPECT_EQ(paramToPercent(r, VRK_PARAMS_MAX), 30);
    EXPECT_EQ(paramToPercent(r, VRK_PARAMS_MIN), 31);
    EXPECT_EQ(paramToPercent(r, VRK_PARAMS_DEFAULT), 24);
}

TEST(Params, ProcessAcceptsEachWordExactlyInItsRange) {
    struct Case {
        int word;
        int32_t lowest, highest;
    };
    // A word w passes when w / 101 lies within its record. For meanScale 10 / 101 = 0.099 is below
    // 0.1 while 11 / 101 = 0.109 passes, and 38 / 101 = 0.376 passes while 39 / 101 = 0.386
    // exceeds 0.38.
    const Case cases[] = {{2, 11, 38},  {3, 11, 30},  {1, 41, 101}, {0, 71, 101},
                          {5, 71, 101}, {6, 71, 101}, {7, 21, 80}};
    for (const Case& c : cases) {
        const int32_t tries[][2] = {{c.lowest - 1, VRK_ERR_RANGE},
                                    {c.lowest, VRK_OK},
                                    {c.highest, VRK_OK},
                                    {c.highest + 1, VRK_ERR_RANGE}};
        for (const auto& t : tries) {
            DrcParams p = defaults();
            word(p, c.word) = t[0];
            ParamTable table = defaultTable();
            EXPECT_EQ(setProcessParams(p, table), t[1]) << "word " << c.word << " = " << t[0];
            if (t[1] == VRK_OK) {
                // The stored value is the word divided by 101, in single precision.
                EXPECT_EQ(recordOfWord(table, c.word).value, float(t[0]) / 101.0f);
            }
        }
    }
    // globalWeight 101 gives exactly 1.0.
    DrcParams p = defaults();
    p.globalWeight = 101;
    ParamTable table = defaultTable();
    ASSERT_EQ(setProcessParams(p, table), VRK_OK);
    EXPECT_EQ(table.globalWeight.value, 1.0f);
}

TEST(Params, ProcessWithTheReportedRecords) {
    const int32_t results[][2] = {
        {VRK_PARAMS_MIN, VRK_ERR_RANGE}, {VRK_PARAMS_DEFAULT, VRK_OK}, {VRK_PARAMS_MAX, VRK_OK}};
    for (const auto& r : results) {
        DrcParams p = marked();
        VrkDRC_DefaultParameters(&p, r[0]);
        ParamTable t = defaultTable();
        EXPECT_EQ(setProcessParams(p, t), r[1]) << "which " << r[0];
    }
    // The minima fail on meanScale, the first word tested: 10 / 101 < 0.1.
    DrcParams minima = marked();
    VrkDRC_DefaultParameters(&minima, VRK_PARAMS_MIN);
    ParamTable t = defaultTable();
    ParamTable before = t;
    EXPECT_EQ(setProcessParams(minima, t), VRK_ERR_RANGE);
    // meanScale is tested first and fails, so no record has been written yet.
    EXPECT_EQ(memcmp(&t, &before, sizeof t), 0);
}

TEST(Params, DefaultRecordGivesTheWorkingFractions) {
    ParamTable t = defaultTable();
    ASSERT_EQ(setProcessParams(defaults(), t), VRK_OK);
    // For example the default meanScale of 24 becomes 24 / 101 = 0.2376238.
    const float fractions[][2] = {{2, 0.2376238f}, {3, 0.1980198f}, {1, 0.6930693f},
                                  {0, 0.8910891f}, {5, 0.7920792f}, {6, 0.8415841f},
                                  {7, 0.2475248f}};
    for (const auto& f : fractions)
        EXPECT_FLOAT_EQ(recordOfWord(t, int(f[0])).value, f[1]) << "word " << f[0];
}

// A failing word leaves the records before it converted and the rest as
// they were; the switches are stored only when every word passes.
TEST(Params, ProcessTestsTheWordsInTheirOrder) {
    for (int failing = 0; failing < 7; ++failing) {
        DrcParams p = defaults();
        // New valid values everywhere, then one word out of range.
        const int32_t fresh[10] = {100, 100, 37, 29, 0, 100, 100, 79, 0, 0};
        for (int w : kTestOrder) word(p, w) = fresh[w];
        // 500 / 101 is about 4.95, above every record's maximum.
        word(p, kTestOrder[failing]) = 500;
        p.edgeAware = 1;
        ParamTable t = defaultTable();
        ParamTable before = t;
        ASSERT_EQ(setProcessParams(p, t), VRK_ERR_RANGE) << failing;
        for (int k = 0; k < 7; ++k) {
            int w = kTestOrder[k];
            // Records tested before the failing one hold their new fraction, and the rest keep the
            // defaults.
            float expected = k < failing ? float(fresh[w]) / 101.0f
                                         : recordOfWord(before, w).value;
            EXPECT_EQ(recordOfWord(t, w).value, expected) << "failing " << failing << " word " << w;
        }
        EXPECT_EQ(t.edgeAware, 0);
    }
}

TEST(Params, SwitchesAreStoredUnchanged) {
    DrcParams p = defaults();
    // The switches are copied as given with no range check, so 5 and -1 are both stored.
    p.edgeAware = 5;
    p.nonlinearMerge = -1;
    p.reserved4 = 12345;  // never read
    ParamTable t = defaultTable();
    ASSERT_EQ(setProcessParams(p, t), VRK_OK);
    EXPECT_EQ(t.edgeAware, 5);
    EXPECT_EQ(t.nonlinearMerge, -1);
}

TEST(Params, SuggestedWordsForListedRanges) {
    struct Case {
        int32_t range;
        int32_t w0, w1, w2, w3, w5;
    };
    // Ranges up to 3300 give the defaults apart from narrow bands just above 500. Above 3300 the
    // values fall until 200000, and beyond that they stay the same. Words 4 and 6 to 9 are never
    // written.
    const Case cases[] = {
        {2, 90, 70, 24, 20, 80},       {500, 90, 70, 24, 20, 80},
        {3300, 90, 70, 24, 20, 80},    {505, 90, 71, 24, 20, 80},
        {526, 90, 70, 24, 21, 81},     {548, 90, 71, 24, 21, 81},
        {10000, 90, 68, 24, 20, 77},   {20000, 90, 65, 22, 19, 72},
        {100000, 90, 63, 21, 18, 72},  {200000, 90, 61, 20, 17, 72},
        {200001, 90, 61, 20, 17, 72},  {1000000000, 90, 61, 20, 17, 72},
    };
    for (const Case& c : cases) {
        DrcParams p = marked();
        suggestParamsForRange(p, c.range);
        const int32_t expected[10] = {c.w0,      c.w1,      c.w2,      c.w3,      kMark + 4,
                                      c.w5,      kMark + 6, kMark + 7, kMark + 8, kMark + 9};
        for (int i = 0; i < 10; ++i) EXPECT_EQ(word(p, i), expected[i]) << "r " << c.range << " word " << i;
    }
}

TEST(Params, SuggestedWordsBetween501And3299) {
    int defaultsCount = 0, firstGlobal = 0, firstVariance = 0, firstAll = 0;
    // 2799 ranges. The counts below pin down where the two raised words switch on.
    for (int32_t r = 501; r <= 3299; ++r) {
        DrcParams p = defaults();
        suggestParamsForRange(p, r);
        ASSERT_EQ(p.surroundWeight, 90) << r;
        ASSERT_EQ(p.meanScale, 24) << r;
        bool global = p.globalWeight == 71;
        bool variance = p.varianceScale == 21;
        ASSERT_TRUE(global || p.globalWeight == 70) << r;
        // varianceScale and maxPhaseWeight rise together.
        ASSERT_EQ(variance, p.maxPhaseWeight == 81) << r;
        ASSERT_TRUE(variance || p.varianceScale == 20) << r;
        if (!global && !variance) ++defaultsCount;
        if (global && !variance && !firstGlobal) firstGlobal = r;
        if (variance && !global && !firstVariance) firstVariance = r;
        if (global && variance && !firstAll) firstAll = r;
    }
    EXPECT_EQ(defaultsCount, 2149);
    EXPECT_EQ(firstGlobal, 505);
    EXPECT_EQ(firstVariance, 526);
    EXPECT_EQ(firstAll, 548);
}

TEST(Params, SuggestedWordsAlwaysPassProcess) {
    auto check = [](int32_t r) {
        DrcParams p = defaults();
        suggestParamsForRange(p, r);
        ParamTable t = defaultTable();
        ASSERT_EQ(setProcessParams(p, t), VRK_OK) << r;
        ASSERT_EQ(p.surroundWeight, 90) << r;
        ASSERT_TRUE(p.globalWeight >= 61 && p.globalWeight <= 71) << r;
        ASSERT_TRUE(p.meanScale >= 20 && p.meanScale <= 24) << r;
        ASSERT_TRUE(p.varianceScale >= 17 && p.varianceScale <= 21) << r;
        ASSERT_TRUE(p.maxPhaseWeight >= 72 && p.maxPhaseWeight <= 81) << r;
    };
    // Every range up to 210000 is tried, then steps of 999983 up to the maximum, and the maximum
    // itself.
    for (int32_t r = 2; r <= 210000; ++r) check(r);
    for (int32_t r = 210000; r < 1000000000 - 999; r += 999983) check(r);
    check(1000000000);
}

TEST(Params, BlendConvertsLikeTheOtherWords) {
    ParamTable t = defaultTable();
    struct Case {
        int32_t blend;
        bool accepted;
        float factor;
    };
    const Case cases[] = {{0, true, 0.0f},   {101, true, 1.0f}, {80, true, 80.0f / 101.0f},
                          {102, false, 0},   {-1, false, 0}};
    for (const Case& c : cases) {
        float factor = -7.0f;
        // Blends from 0 to 101 are accepted as blend / 101. A refused blend leaves the output at
        // -7.
        EXPECT_EQ(convertBlend(t, c.blend, &factor), c.accepted) << c.blend;
        EXPECT_EQ(factor, c.accepted ? c.factor : -7.0f) << c.blend;
    }
}

TEST(Params, PostAnalyzeThroughTheInterface) {
    EngineContext* ctx = nullptr;
    ASSERT_EQ(VrkInitialise(&ctx, fixtures::fullInit(16, 16)), VRK_OK);
    const ParamTable before = ctx->paramTable;
    // Outside the 2 to 1000000000 range PostAnalyze refuses and leaves all ten words unwritten.
    const int32_t refused[] = {1, 0, -5, 1000000001};
    for (int32_t r : refused) {
        DrcParams p = marked();
        const DrcParams untouched = marked();
        EXPECT_EQ(VrkDRC_PostAnalyze(ctx, &p, r), VRK_ERR_RANGE) << r;
        EXPECT_EQ(memcmp(&p, &untouched, sizeof p), 0) << r;  // all ten words as they were
    }
    DrcParams p = marked();
    EXPECT_EQ(VrkDRC_PostAnalyze(ctx, &p, 20000), VRK_OK);
    // These match the suggestion for 20000 listed earlier, and words it does not set keep their
    // marks.
    EXPECT_EQ(p.globalWeight, 65);
    EXPECT_EQ(p.minPassWeight, kMark + 6);
    // A null record is refused even with a valid range.
    EXPECT_EQ(VrkDRC_PostAnalyze(ctx, nullptr, 20000), VRK_ERR_RANGE);
    // PostAnalyze only fills the caller's record and never changes the context's table.
    EXPECT_EQ(memcmp(&before, &ctx->paramTable, sizeof before), 0);  // the context is unchanged
    VrkClose(ctx);
}
