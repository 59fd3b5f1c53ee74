/* The public header compiled as C, and a call through the shared library. */
#include "tarnwick.h"

#include <stdio.h>
#include <stdlib.h>

static void *allocateBlock(uint32_t size) { return malloc(size); }
static void releaseBlock(void *block) { free(block); }

int main(void) {
    InitParams init = {1, 0, 0, 64, 48, 0, allocateBlock, releaseBlock};
    EngineContext *ctx = NULL;
    DrcParams params;
    if (VrkGetVersion() != 30) return 1;
    if (VrkInitialise(&ctx, init) != VRK_OK || ctx == NULL) return 2;
    VrkDRC_DefaultParameters(&params, VRK_PARAMS_DEFAULT);
    if (params.meanScale != 24) return 3;
    {
        /* A 4 x 2 RGBX8 image, described, analysed and given parameters:
         * records by value cross the boundary in field order. */
        unsigned char pixels[2][16] = {{0}};
        AnalysisDesc desc = {{4, 2, VRK_MODEL_RGBX, 1, VRK_EXTRA_LAST, 0, VRK_RESERVED6,
                              VRK_SAMPLE_U8, VRK_TRANSFER_SRGB}, 3300, 4, 4};
        BlockDesc block = {4, 2, 16, 0, 0, 0, 0, 0, 0, NULL, NULL, NULL, 0};
        block.plane0 = pixels;
        if (VrkDRC_PreAnalyze(ctx, desc) != VRK_OK) return 5;
        desc.dynamicRange = 1;
        if (VrkDRC_PreAnalyze(ctx, desc) != VRK_ERR_RANGE) return 6;
        if (VrkDRC_AnalyzeBlock(ctx, block) != VRK_OK) return 7;
        block.x = 1; /* now one column past the image */
        if (VrkDRC_AnalyzeBlock(ctx, block) != VRK_ERR_FORMAT) return 8;
        params.globalWeight = 0;
        if (VrkDRC_PostAnalyze(ctx, &params, 505) != VRK_OK || params.globalWeight != 71)
            return 9;
    }
    if (VrkClose(ctx) != VRK_OK) return 4;
    puts("ok");
    return 0;
}
