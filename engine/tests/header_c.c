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
    if (VrkClose(ctx) != VRK_OK) return 4;
    puts("ok");
    return 0;
}
