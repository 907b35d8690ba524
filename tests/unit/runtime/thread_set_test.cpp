#include "core/runtime/thread_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "support/wait.h"

using agent::runtime::ThreadSet;
using testsupport::waitUntil;

using testsupport::Gate;

TEST(ThreadSet, RunsJobsConcurrentlyAndCountsThemUntilTheyReturn) {
  ThreadSet set;
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(set.spawn([&](std::stop_token stop) {
      ++started;
      if (gate.wait(stop)) ++finished;
    }));
  }
  // All three wait at once: each has a thread of its own.
  ASSERT_TRUE(waitUntil([&] { return started == 3; }));
  EXPECT_EQ(set.running(), 3u);
  EXPECT_EQ(finished, 0);

  gate.open();
  ASSERT_TRUE(waitUntil([&] { return set.running() == 0; }));
  EXPECT_EQ(finished, 3);
}

TEST(ThreadSet, FinishedJobsAreReapedAndReleaseWhatTheyHold) {
  ThreadSet set;
  for (int i = 0; i < 200; ++i) {
    auto held = std::make_shared<int>(i);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(set.spawn([held = std::move(held), &ran](std::stop_token) { ran = true; }));
    ASSERT_TRUE(waitUntil([&] { return set.running() == 0; })) << "job " << i;
    EXPECT_TRUE(ran);
    // What a job captured is let go when it returns, not when its thread is joined later.
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); })) << "job " << i;
  }
}

TEST(ThreadSet, DestructionStopsRunningJobsAndJoinsThem) {
  Gate never;
  std::vector<std::shared_ptr<std::atomic<bool>>> stopped;
  std::atomic<int> started{0};
  {
    ThreadSet set;
    for (int i = 0; i < 4; ++i) {
      auto flag = std::make_shared<std::atomic<bool>>(false);
      stopped.push_back(flag);
      ASSERT_TRUE(set.spawn([&, flag](std::stop_token stop) {
        ++started;
        never.wait(stop);
        *flag = stop.stop_requested();
      }));
    }
    ASSERT_TRUE(waitUntil([&] { return started == 4; }));
    EXPECT_EQ(set.running(), 4u);
  }
  // The destructor returned only after every job saw its stop and returned.
  for (auto& flag : stopped) EXPECT_TRUE(flag->load());
}
