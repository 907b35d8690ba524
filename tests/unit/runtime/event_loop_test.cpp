// The event loop shared by the assistant's listeners, time-outs and schedules.
#include "core/runtime/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "support/manual_clock.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using agent::runtime::EventLoop;
using testsupport::ManualClock;

namespace {

// What ran, and when on the steady clock (from the test's start).
struct Trace {
  std::mutex mu;
  std::vector<std::pair<int, ManualClock::Steady::duration>> seen;
  void add(int v, ManualClock::Steady::duration at) {
    std::lock_guard lock(mu);
    seen.emplace_back(v, at);
  }
  std::vector<std::pair<int, ManualClock::Steady::duration>> get() {
    std::lock_guard lock(mu);
    return seen;
  }
  bool waitFor(std::size_t n) {
    return testsupport::waitUntil([&] { return get().size() == n; });
  }
};

TEST(EventLoop, RunsPostedWorkInOrderAndTimersAtTheirTimeInDueOrder) {
  ManualClock clock;
  const auto t0 = clock.steadyNow();
  Trace trace;
  EventLoop loop{clock};
  const auto add = [&](int v) { trace.add(v, clock.steadyNow() - t0); };
  loop.after(60s, [&] { add(5); });
  loop.after(20s, [&] { add(3); });
  loop.after(20s, [&] { add(4); });  // due with the one before: after it
  loop.post([&] {
    add(1);
    // Work posted from the loop itself runs after what is already queued.
    loop.post([&] { add(2); });
  });
  ASSERT_TRUE(trace.waitFor(2));
  ASSERT_TRUE(clock.advanceToNextDeadline());
  ASSERT_TRUE(trace.waitFor(4));
  ASSERT_TRUE(clock.advanceToNextDeadline());
  ASSERT_TRUE(trace.waitFor(5));
  using P = std::pair<int, ManualClock::Steady::duration>;
  EXPECT_EQ(trace.get(), (std::vector<P>{{1, 0s}, {2, 0s}, {3, 20s}, {4, 20s}, {5, 60s}}));
}

TEST(EventLoop, ATimerSetOnAnIdleLoopWakesIt) {
  ManualClock clock;
  EventLoop loop{clock};
  ASSERT_TRUE(clock.awaitWaiters(1));  // idle: waiting with no deadline
  std::atomic<bool> fired = false;
  loop.after(5s, [&] { fired = true; });
  // Possible only once the loop has woken and waits for the timer.
  ASSERT_TRUE(clock.advanceToNextDeadline());
  EXPECT_TRUE(testsupport::waitUntil([&] { return fired.load(); }));
  EXPECT_EQ(clock.waits().back(), 5s);
}

TEST(EventLoop, AWallTimeInThePastRunsAtOnceAndOneAheadNotBeforeIt) {
  ManualClock clock;
  const auto target = clock.now() + 50s;
  std::mutex mu;
  std::vector<std::pair<int, ManualClock::Wall::time_point>> ran;
  const auto add = [&](int v) {
    std::lock_guard lock(mu);
    ran.emplace_back(v, clock.now());
  };
  const auto count = [&] {
    std::lock_guard lock(mu);
    return ran.size();
  };
  EventLoop loop{clock};
  loop.atWallTime(target, [&] { add(2); });
  loop.atWallTime(clock.now() - 1h, [&] { add(1); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return count() == 1; }));

  // The wall clock is set back 30 s while the timer waits: when its steady time comes the wall
  // clock is still short of the target, and the timer waits again for the rest.
  clock.setWall(clock.now() - 30s);
  ASSERT_TRUE(clock.advanceToNextDeadline());
  ASSERT_TRUE(clock.advanceToNextDeadline()) << "the timer ran early";
  ASSERT_TRUE(testsupport::waitUntil([&] { return count() == 2; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran[0].first, 1);
  EXPECT_EQ(ran[1].first, 2);
  EXPECT_EQ(ran[1].second, target);
  EXPECT_EQ(clock.waits().back(), 30s);
}

TEST(EventLoop, StopDropsWhatHasNotRunAndLaterWork) {
  ManualClock clock;
  std::atomic<int> ran = 0;
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  EventLoop loop{clock};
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
