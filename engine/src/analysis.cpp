// Input analysis: the logarithm of each pixel's largest linear colour sample.
#include "analysis.h"

#include "context.h"

float analysisValue(const BlockDesc& block, const FormatState& input, int32_t row,
                    int32_t column) {
    return 0.0f;
}

void readAnalysisPixel(const BlockDesc& block, PlaneDesc& plane, const FormatState& input,
                       int32_t row, int32_t column, int32_t thumbRow, int32_t thumbColumn) {
    plane.data[size_t(thumbRow) * plane.stride + thumbColumn] =
        analysisValue(block, input, row, column);
}

void readAnalysisBlock(const BlockDesc& block, PlaneDesc& plane, const FormatState& input) {
    for (int32_t r = 0; r < block.height; ++r)
        for (int32_t c = 0; c < block.width; ++c)
            readAnalysisPixel(block, plane, input, r, c, block.y + r, block.x + c);
}
