// The exported interface as a caller sees it: calling order and result codes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "tarnwick.h"

namespace {

void* allocateBlock(uint32_t size) { return malloc(size); }
void releaseBlock(void* block) { free(block); }

}  // namespace

TEST(Interface, VersionNeedsNoContext) { EXPECT_EQ(VrkGetVersion(), 30); }

TEST(Interface, InitialiseAndClose) {
    InitParams init = {1, 0, 0, 64, 48, 0, allocateBlock, releaseBlock};
    EngineContext* ctx = nullptr;
    ASSERT_EQ(VrkInitialise(&ctx, init), VRK_OK);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(VrkDRC_PostRender(ctx, 0), VRK_OK);
    EXPECT_EQ(VrkClose(ctx), VRK_OK);
}
