// Block rendering: conversion of each source row to gained linear light, then
// encoding into the target row.
#include "render.h"

#include "context.h"

bool blockFitsScratch(const EngineContext& ctx, const BlockDesc& source) { return true; }

int32_t checkRenderBlocks(const EngineContext& ctx, const BlockDesc& source,
                          const BlockDesc& target) {
    return VRK_OK;
}

void renderBlockRows(EngineContext& ctx, const BlockDesc& source, const BlockDesc& target) {}
