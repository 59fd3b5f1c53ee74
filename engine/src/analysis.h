// Input analysis: the log-brightness of every input pixel.
#pragma once

#include <stdint.h>
#include "tarnwick.h"

struct PlaneDesc;
struct FormatState;

// True when the block lies inside the described input image and names the
// planes its layout reads (plane0; for planar YCbCr also plane1 and plane2).
bool blockInsideImage(const BlockDesc& block, const FormatState& input);
// Analysis value of every block pixel, written at (x + c, y + r).
void readAnalysisBlock(const BlockDesc& block, PlaneDesc& plane, const FormatState& input);
// Analysis value of block pixel (column, row), written at (thumbColumn, thumbRow).
void readAnalysisPixel(const BlockDesc& block, PlaneDesc& plane, const FormatState& input,
                       int32_t row, int32_t column, int32_t thumbRow, int32_t thumbColumn);
// Analysis value of block pixel (column, row), as both readers compute it;
// 0 for a format code without a layout (nothing described yet), for which
// the two readers above write nothing.
float analysisValue(const BlockDesc& block, const FormatState& input, int32_t row,
                    int32_t column);
