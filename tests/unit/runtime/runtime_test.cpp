#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime/channel.h"
#include "core/runtime/task_group.h"
#include "core/runtime/ticker.h"
#include "support/manual_clock.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using agent::runtime::Channel;
using agent::runtime::SteadyClock;
using agent::runtime::Ticker;
using agent::runtime::TickSchedule;
using testsupport::ManualClock;

namespace {

// Runs `f` on a thread of its own while the test moves the clock.
template <typename F>
auto onThread(F f) {
  return std::async(std::launch::async, std::move(f));
}

using Waits = std::vector<SteadyClock::duration>;

}  // namespace

TEST(Channel, BoundedSendTryAndOrder) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3)) << "a full channel refuses try_send";
  EXPECT_EQ(ch.try_recv(), 1);
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(Channel, SendBlocksWhileFullUntilReceived) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  auto sent = onThread([&] { return ch.send(2); });
  // A brief look: the sender must still be waiting for room.
  EXPECT_EQ(sent.wait_for(30ms), std::future_status::timeout) << "a full channel blocks send";
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(ch.try_recv(), 2);
}

TEST(Channel, RecvForEndsAtItsDeadlineOnTheClockOrWhenAValueComes) {
  ManualClock clock;
  const auto t0 = clock.steadyNow();
  Channel<int> ch(1);
  auto timedOut = onThread([&] { return ch.recv_for(clock, 30s); });
  ASSERT_TRUE(clock.advanceToNextDeadline());
  EXPECT_EQ(timedOut.get(), std::nullopt);
  EXPECT_EQ(clock.steadyNow() - t0, 30s);

  auto value = onThread([&] { return ch.recv_for(clock, 30s); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  ASSERT_TRUE(ch.try_send(5));
  EXPECT_EQ(value.get(), 5);
  EXPECT_EQ(clock.steadyNow() - t0, 30s) << "the value ended the wait, not the clock";
  EXPECT_EQ(clock.waits(), (Waits{30s, 30s}));

  ASSERT_TRUE(ch.try_send(6));
  EXPECT_EQ(ch.recv_for(clock, 30s), 6) << "a queued value is taken without waiting";
  EXPECT_EQ(clock.waits().size(), 2u);
}

TEST(Channel, StopAndCloseWakeAWaitingReceiver) {
  ManualClock clock;
  const auto t0 = clock.steadyNow();
  Channel<int> ch(1);
  std::stop_source stop;
  auto stopped = onThread([&] { return ch.recv_for(clock, 1h, stop.get_token()); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  stop.request_stop();
  EXPECT_EQ(stopped.get(), std::nullopt);

  auto closed = onThread([&] { return ch.recv_for(clock, 1h); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  ch.close();
  EXPECT_EQ(closed.get(), std::nullopt);
  EXPECT_EQ(clock.steadyNow(), t0) << "neither wait ended by time";
  EXPECT_FALSE(ch.send(1)) << "a closed channel refuses sends";
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, ClosingDrainsWhatIsLeftFirst) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.try_send(1));
  ch.close();
  EXPECT_FALSE(ch.try_send(2));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, UnbufferedSendWaitsForReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.try_send(1)) << "no receiver waiting";
  std::jthread rx([&] { EXPECT_EQ(ch.recv(), 7); });
  EXPECT_TRUE(ch.send(7));
}

TEST(TickSchedule, FirstTickOnePeriodAfterStartAndNoDrift) {
  SteadyClock::time_point t0{};
  TickSchedule s(t0, 10s);
  EXPECT_EQ(s.due(), t0 + 10s);
  // Served slightly late: the next tick stays on the grid.
  EXPECT_EQ(s.take(t0 + 10s + 300ms), t0 + 10s);
  EXPECT_EQ(s.due(), t0 + 20s);
}

TEST(TickSchedule, HoldsOneTickAndDropsTheRest) {
  SteadyClock::time_point t0{};
  TickSchedule s(t0, 10s);
  s.take(t0 + 10s);
  // The tick at 10 s took 35 s to serve: ticks fell at 20, 30 and 40 s. One is held (returned at
  // once), the others are dropped and the next wait is for 50 s.
  auto held = s.take(t0 + 45s);
  EXPECT_EQ(held, t0 + 20s);
  EXPECT_EQ(s.due(), t0 + 50s);
}

TEST(Ticker, TicksOnItsGridHoldsOneLateTickAndDropsTheRest) {
  ManualClock clock;
  const auto t0 = clock.steadyNow();
  Ticker ticker(clock, 30s);
  std::stop_source stop;
  const auto nextTick = [&] {
    auto tick = onThread([&] { return ticker.wait(stop.get_token()); });
    EXPECT_TRUE(clock.advanceToNextDeadline());
    EXPECT_TRUE(tick.get());
    return clock.steadyNow() - t0;
  };
  EXPECT_EQ(nextTick(), 30s) << "the first tick falls one period after the start";
  clock.advance(5s);  // the tick was served late
  EXPECT_EQ(nextTick(), 60s) << "and the next stays on the grid";
  clock.advance(75s);  // serving took 75 s: ticks fell at 90 and 120 s
  EXPECT_TRUE(ticker.wait(stop.get_token())) << "one of them is held";
  EXPECT_EQ(nextTick(), 150s) << "the other is dropped";
  EXPECT_EQ(clock.waits(), (Waits{30s, 25s, 15s}));
}

TEST(Ticker, StopInterruptsWait) {
  ManualClock clock;
  Ticker ticker(clock, 1h);
  std::stop_source stop;
  auto tick = onThread([&] { return ticker.wait(stop.get_token()); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  stop.request_stop();
  EXPECT_FALSE(tick.get());
}

TEST(SleepFor, StopWakesSleeperAndTimeEndsTheSleep) {
  ManualClock clock;
  std::stop_source stop;
  auto slept = onThread([&] { return clock.sleepFor(stop.get_token(), 1h); });
  ASSERT_TRUE(clock.advanceToNextDeadline());
  EXPECT_TRUE(slept.get());

  auto stopped =
      onThread([&] { return clock.sleep(stop.get_token(), agent::runtime::Wait::LogSendPause); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(clock.waits(), (Waits{1h, clock.duration(agent::runtime::Wait::LogSendPause)}));
}

TEST(SystemClock, SleepsForItsTimeAndAStopEndsItEarly) {
  const auto& clock = agent::runtime::systemClock();
  std::stop_source stop;
  const auto t0 = clock.steadyNow();
  EXPECT_TRUE(clock.sleepFor(stop.get_token(), 5ms));
  EXPECT_GE(clock.steadyNow() - t0, 5ms);
  auto stopped =
      onThread([&] { return clock.sleepUntil(stop.get_token(), SteadyClock::time_point::max()); });
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
}

// A stop request runs the wait's wake-up on the requesting thread while the woken wait may already
// be leaving; a lost wake-up between the two hangs the waiter (and so the agent's shutdown). Each
// round stops a wait that is surely asleep: the waiter lets go of `mu` only inside the wait.
TEST(SystemClock, AStopAlwaysEndsAWaitThatIsAsleep) {
  const auto& clock = agent::runtime::systemClock();
  for (int i = 0; i < 500; ++i) {
    std::stop_source stop;
    std::mutex mu;
    std::condition_variable_any cv;
    bool waiting = false;
    std::packaged_task<bool(std::stop_token)> wait([&](std::stop_token token) {
      std::unique_lock lock(mu);
      waiting = true;
      return clock.waitUntil(lock, cv, token, SteadyClock::time_point::max(), [] { return false; });
    });
    auto woke = wait.get_future();
    std::thread waiter(std::move(wait), stop.get_token());
    ASSERT_TRUE(testsupport::waitUntil([&] {
      std::lock_guard g(mu);
      return waiting;
    }));
    stop.request_stop();
    if (woke.wait_for(10s) != std::future_status::ready) {
      waiter.detach();  // it waits for good; the test program's exit ends it
      FAIL() << "a stop request did not end the wait (round " << i << ")";
    }
    EXPECT_FALSE(woke.get());
    waiter.join();
  }
}

TEST(TaskGroup, StartsWorkersOnlyWhenATaskFindsNoneFree) {
  testsupport::Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  agent::runtime::TaskGroup group(2, 8);
  EXPECT_EQ(group.threads(), 0u) << "an unused group costs no thread";

  // One task at a time: the first worker serves them all.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.post([&] { ++done; }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return done == i + 1 && group.idle() == 1; }));
  }
  EXPECT_EQ(group.threads(), 1u);

  // Two blocked at once need a second worker; a third task waits for one instead of a third.
  const auto blocked = [&] {
    ++running;
    gate.wait();
    ++done;
  };
  ASSERT_TRUE(group.post(blocked));
  ASSERT_TRUE(group.post(blocked));
  ASSERT_TRUE(testsupport::waitUntil([&] { return running == 2; })) << "both run at once";
  EXPECT_EQ(group.idle(), 0u);
  ASSERT_TRUE(group.post([&] { ++done; }));
  EXPECT_EQ(group.threads(), 2u);
  gate.open();
  ASSERT_TRUE(testsupport::waitUntil([&] { return done == 6 && group.idle() == 2; }));
  EXPECT_EQ(group.threads(), 2u);
}

TEST(TaskGroup, RunsTasksOnFewThreadsAndRefusesWhenFull) {
  std::atomic<int> done{0};
  testsupport::Gate started;
  testsupport::Gate gate;
  {
    agent::runtime::TaskGroup group(1, 2);
    ASSERT_TRUE(group.post([&] {
      started.open();
      gate.wait();
      ++done;
    }));
    started.wait();
    EXPECT_TRUE(group.post([&] { ++done; }));
    EXPECT_TRUE(group.post([&] { ++done; }));
    EXPECT_FALSE(group.post([&] { ++done; })) << "queue of 2 is full while the worker is blocked";
    gate.open();
    ASSERT_TRUE(testsupport::waitUntil([&] { return done == 3; }));
  }
  EXPECT_EQ(done.load(), 3);
}
