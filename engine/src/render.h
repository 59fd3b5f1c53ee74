// Block rendering: gains applied to linear light, encoded into the output.
#pragma once

#include "tarnwick.h"

struct EngineContext;

bool blockFitsScratch(const EngineContext& ctx, const BlockDesc& source);
void renderBlockRows(EngineContext& ctx, const BlockDesc& source, const BlockDesc& target);
