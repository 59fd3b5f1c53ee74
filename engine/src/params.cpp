// The parameter table, its defaults and limits, and the three conversions.
#include "params.h"

#include <math.h>

namespace {

ParamRecord record(float value, float min, float max, int32_t autoSet) {
    return ParamRecord{value, min, max, autoSet};
}

// autoSet is always 0 for integer records.
IntParamRecord intRecord(int32_t value, int32_t min, int32_t max) {
    return IntParamRecord{value, min, max, 0};
}

// Suggested fractions at the four knots of the dynamic range, in the order
// surroundWeight, globalWeight, meanScale, varianceScale, maxPhaseWeight.
struct Knot {
    int32_t range;
    float surround, global, mean, variance, maxPhase;
};

const Knot kKnots[4] = {
    {500, 0.9f, 0.7f, 0.24f, 0.2f, 0.8f},
    {3300, 0.9f, 0.7f, 0.24f, 0.2f, 0.8f},
    {20000, 0.9f, 0.65f, 0.216f, 0.183f, 0.72f},
    {200000, 0.9f, 0.6f, 0.193f, 0.166f, 0.72f},
};

// Every operation rounded to single precision: 1 - t, both products, the sum.
float blendKnots(float a0, float a1, float t) {
    float oneMinusT = 1.0f - t;
    float p0 = a0 * oneMinusT;
    float p1 = a1 * t;
    return p0 + p1;
}

// Rounds any fraction above a whole percent up: 0.183 gives 18.3 and so 19.
int32_t percentCeil(float v) {
    float p = 100.0f * v;
    return int32_t(ceilf(p));
}

}  // namespace

// The fractions sit just above round percents, so the truncation in paramToPercent still yields
// 24, 20, 70 and so on if the product 100 × value falls a hair short. The five records with
// autoSet 1 are exactly the words suggestParamsForRange fills.
void setDefaultParamTable(ParamTable& t) {
    t.meanScale = record(0.240001f, 0.1f, 0.38f, 1);
    t.varianceScale = record(0.200001f, 0.1f, 0.3f, 1);
    t.globalWeight = record(0.700001f, 0.4f, 1.0f, 1);
    t.surroundWeight = record(0.900001f, 0.7f, 1.0f, 1);
    t.levelsReserved = intRecord(2, 2, 4);
    t.blackLevelReductions = intRecord(0, 0, 4);
    t.whiteLevelReductions = intRecord(1, 0, 4);
    t.maxPhaseWeight = record(0.800001f, 0.7f, 1.0f, 1);
    t.minPassWeight = record(0.850001f, 0.7f, 1.0f, 0);
    t.minPhaseWeight = record(0.250001f, 0.2f, 0.8f, 0);
    t.nonlinearMerge = 0;
    t.dynamicRange = intRecord(3300, 2, 1000000000);
    t.edgeAware = 0;
    t.blendFactor = record(1.0f, 0.0f, 1.0f, 0);
}

// The minimum rounds up and the maximum rounds down, so both reported limits are whole percents
// inside the record's range. Any other `which` truncates the current value.
int32_t paramToPercent(const ParamRecord& r, int32_t which) {
    if (which == VRK_PARAMS_MIN) {
        float p = 100.0f * r.min;
        return int32_t(ceilf(p));
    }
    if (which == VRK_PARAMS_MAX) {
        float p = 100.0f * r.max;
        return int32_t(floorf(p));
    }
    float p = 100.0f * r.value;
    return int32_t(p);
}

void fillDefaultParams(DrcParams& p, const ParamTable& t, int32_t which) {
    p.meanScale = paramToPercent(t.meanScale, which);
    p.varianceScale = paramToPercent(t.varianceScale, which);
    p.globalWeight = paramToPercent(t.globalWeight, which);
    p.surroundWeight = paramToPercent(t.surroundWeight, which);
    p.maxPhaseWeight = paramToPercent(t.maxPhaseWeight, which);
    p.minPassWeight = paramToPercent(t.minPassWeight, which);
    p.minPhaseWeight = paramToPercent(t.minPhaseWeight, which);
    p.nonlinearMerge = t.nonlinearMerge;
    p.edgeAware = t.edgeAware;
}

// Records are written one by one as they pass, and the two switches are set only after every word
// has passed.
int32_t setProcessParams(const DrcParams& p, ParamTable& t) {
    struct Word {
        int32_t percent;
        ParamRecord* record;
    };
    const Word words[] = {
        {p.meanScale, &t.meanScale},           {p.varianceScale, &t.varianceScale},
        {p.globalWeight, &t.globalWeight},     {p.surroundWeight, &t.surroundWeight},
        {p.maxPhaseWeight, &t.maxPhaseWeight}, {p.minPassWeight, &t.minPassWeight},
        {p.minPhaseWeight, &t.minPhaseWeight},
    };
    for (const Word& w : words) {
        // Each percent w becomes w / 101, so 50 gives about 0.495.
        float v = float(w.percent) / 101.0f;
        // Returning here leaves the records before this one already updated and the two switches
        // unchanged.
        if (v < w.record->min || v > w.record->max) return VRK_ERR_RANGE;
        w.record->value = v;
    }
    t.nonlinearMerge = p.nonlinearMerge;
    t.edgeAware = p.edgeAware;
    return VRK_OK;
}

// Ranges at or below 500 take the first knot, and those above 200000 take the last. In between,
// the fractions blend linearly between the two knots that bracket r. Only these five words change;
// the other fields of p keep what they held.
void suggestParamsForRange(DrcParams& p, int32_t r) {
    Knot v;
    if (r <= kKnots[0].range) {
        v = kKnots[0];
    } else if (r > kKnots[3].range) {
        v = kKnots[3];
    } else {
        // Picks the segment whose upper knot is the first at or above r.
        int span = r <= kKnots[1].range ? 0 : r <= kKnots[2].range ? 1 : 2;
        const Knot& a0 = kKnots[span];
        const Knot& a1 = kKnots[span + 1];
        float offset = float(r) - float(a0.range);
        // For r = 11650, span is 1, offset is 8350 and t = 8350 / 16700 = 0.5. Global then blends
        // 0.7 and 0.65 to about 0.675 and becomes 68.
        float t = offset / float(a1.range - a0.range);
        v.surround = blendKnots(a0.surround, a1.surround, t);
        v.global = blendKnots(a0.global, a1.global, t);
        v.mean = blendKnots(a0.mean, a1.mean, t);
        v.variance = blendKnots(a0.variance, a1.variance, t);
        v.maxPhase = blendKnots(a0.maxPhase, a1.maxPhase, t);
    }
    p.meanScale = percentCeil(v.mean);
    p.varianceScale = percentCeil(v.variance);
    p.globalWeight = percentCeil(v.global);
    p.surroundWeight = percentCeil(v.surround);
    p.maxPhaseWeight = percentCeil(v.maxPhase);
}

// Uses the same w / 101 scale as setProcessParams: 101 gives exactly 1, and 102 or any negative
// blend is refused. *factor is written only on success.
bool convertBlend(const ParamTable& t, int32_t blend, float* factor) {
    float b = float(blend) / 101.0f;
    if (b < t.blendFactor.min || b > t.blendFactor.max) return false;
    *factor = b;
    return true;
}
