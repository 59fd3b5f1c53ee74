// Internal parameters: fractions with their limits, and the conversions to and
// from the caller's whole-number DrcParams.
#pragma once

#include <stdint.h>
#include "tarnwick.h"

struct ParamRecord {
    float value;
    float min;
    float max;
    int32_t autoSet;  // 1 where VrkDRC_PostAnalyze suggests the word; never read
};

struct IntParamRecord {
    int32_t value;
    int32_t min;
    int32_t max;
    int32_t autoSet;
};

struct ParamTable {
    ParamRecord meanScale;
    ParamRecord varianceScale;
    ParamRecord globalWeight;
    ParamRecord surroundWeight;
    IntParamRecord levelsReserved;
    IntParamRecord blackLevelReductions;
    IntParamRecord whiteLevelReductions;
    ParamRecord maxPhaseWeight;
    ParamRecord minPassWeight;
    ParamRecord minPhaseWeight;
    int32_t nonlinearMerge;
    IntParamRecord dynamicRange;
    int32_t edgeAware;
    ParamRecord blendFactor;
};

void setDefaultParamTable(ParamTable& table);
int32_t paramToPercent(const ParamRecord& record, int32_t which);
void fillDefaultParams(DrcParams& params, const ParamTable& table, int32_t which);
// Converts words 2, 3, 1, 0, 5, 6, 7 (in that order) and the two switches;
// VRK_ERR_RANGE at the first word out of range.
int32_t setProcessParams(const DrcParams& params, ParamTable& table);
// Words 0, 1, 2, 3 and 5 for a range already known to lie in 2..1e9.
void suggestParamsForRange(DrcParams& params, int32_t dynamicRange);
// The blend of VrkDRC_PreRender as a fraction; false when out of range.
bool convertBlend(const ParamTable& table, int32_t blend, float* factor);
