// The event loop shared by the assistant's listeners, time-outs and schedules.
#include "core/runtime/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "support/wait.h"

using namespace std::chrono_literals;
using agent::runtime::EventLoop;

namespace {

struct Trace {
  std::mutex mu;
  std::vector<int> seen;
  void add(int v) {
    std::lock_guard lock(mu);
    seen.push_back(v);
  }
  std::vector<int> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(EventLoop, RunsPostedWorkInOrderAndTimersWhenDueInDueOrder) {
  Trace trace;
  EventLoop loop{agent::runtime::systemClock()};
  loop.after(60ms, [&] { trace.add(4); });
  loop.after(20ms, [&] { trace.add(3); });
  loop.post([&] {
    trace.add(1);
    // Work posted from the loop itself runs after what is already queued.
    loop.post([&] { trace.add(2); });
  });
  ASSERT_TRUE(testsupport::waitUntil([&] { return trace.get().size() == 4; }));
  EXPECT_EQ(trace.get(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(EventLoop, ATimerSetOnAnIdleLoopWakesIt) {
  EventLoop loop{agent::runtime::systemClock()};
  std::atomic<bool> idle = false, fired = false;
  loop.post([&] { idle = true; });
  ASSERT_TRUE(testsupport::waitUntil([&] { return idle.load(); }));
  loop.after(5ms, [&] { fired = true; });
  EXPECT_TRUE(testsupport::waitUntil([&] { return fired.load(); }, 5s));
}

TEST(EventLoop, AWallTimeInThePastRunsAtOnceAndOneAheadNotBeforeIt) {
  Trace trace;
  EventLoop loop{agent::runtime::systemClock()};
  const auto target = std::chrono::system_clock::now() + 50ms;
  std::atomic<bool> early = false;
  loop.atWallTime(target, [&] {
    early = std::chrono::system_clock::now() < target;
    trace.add(2);
  });
  loop.atWallTime(std::chrono::system_clock::now() - 1h, [&] { trace.add(1); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return trace.get().size() == 2; }));
  EXPECT_EQ(trace.get(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(early);
}

TEST(EventLoop, StopDropsWhatHasNotRunAndLaterWork) {
  std::atomic<int> ran = 0;
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  EventLoop loop{agent::runtime::systemClock()};
  loop.after(1h, [&ran, owned] { ++ran; });
  owned.reset();
  loop.stop();
  loop.post([&] { ++ran; });
  loop.after(0ms, [&] { ++ran; });
  EXPECT_EQ(loop.pending(), 0u);
  EXPECT_TRUE(watch.expired()) << "dropped work must release what it owns";
  EXPECT_EQ(ran, 0);
}

}  // namespace
