// Input analysis: the log-brightness of every input pixel.
#pragma once

#include <stdint.h>
#include "tarnwick.h"

struct PlaneDesc;
struct FormatState;

// Analysis value of every block pixel, written at (x + c, y + r).
void readAnalysisBlock(const BlockDesc& block, PlaneDesc& plane, const FormatState& input);
// Analysis value of block pixel (column, row), written at (thumbColumn, thumbRow).
void readAnalysisPixel(const BlockDesc& block, PlaneDesc& plane, const FormatState& input,
                       int32_t row, int32_t column, int32_t thumbRow, int32_t thumbColumn);
// Analysis value of block pixel (column, row), as both readers compute it.
float analysisValue(const BlockDesc& block, const FormatState& input, int32_t row,
                    int32_t column);
