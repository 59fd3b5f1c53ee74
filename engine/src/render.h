// Block rendering: gains applied to linear light, encoded into the output.
#pragma once

#include "tarnwick.h"

struct EngineContext;

bool blockFitsScratch(const EngineContext& ctx, const BlockDesc& source);
// Checks of a caller's blocks beyond the width test; VRK_OK when they may be rendered.
int32_t checkRenderBlocks(const EngineContext& ctx, const BlockDesc& source,
                          const BlockDesc& target);
void renderBlockRows(EngineContext& ctx, const BlockDesc& source, const BlockDesc& target);
