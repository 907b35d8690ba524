#include "platform/child_wait.h"

#include <gtest/gtest.h>

#include <climits>

using agent::platform::WaitPasses;
using namespace std::chrono_literals;

TEST(ChildWaitPasses, BlockUntilTheLimitThenLookOnceMore) {
  const WaitPasses::Clock::time_point t0{};
  WaitPasses passes(250ms, t0);
  EXPECT_FALSE(passes.over());
  EXPECT_EQ(passes.nextPassMs(t0), 250);
  EXPECT_FALSE(passes.over());
  // Part of a millisecond left still blocks for one, never zero: zero is the looking pass.
  EXPECT_EQ(passes.nextPassMs(t0 + 249ms + 100us), 1);
  EXPECT_FALSE(passes.over());
  EXPECT_EQ(passes.nextPassMs(t0 + 300ms), 0);
  EXPECT_TRUE(passes.over());
}

TEST(ChildWaitPasses, ZeroOrNegativeLimitOnlyLooksAndNoLimitBlocksWithoutEnd) {
  const WaitPasses::Clock::time_point t0{};
  for (auto limit : {0ms, -5ms}) {
    WaitPasses look(limit, t0);
    EXPECT_EQ(look.nextPassMs(t0), 0) << limit.count();
    EXPECT_TRUE(look.over()) << limit.count();
  }
  WaitPasses forever(std::nullopt, t0);
  EXPECT_EQ(forever.nextPassMs(t0 + 1000h), -1);
  EXPECT_FALSE(forever.over());
  // A limit longer than a pass can block is handed out in passes of the longest block.
  WaitPasses long_(std::chrono::milliseconds(3'000'000'000LL), t0);
  EXPECT_EQ(long_.nextPassMs(t0), INT_MAX);
}
