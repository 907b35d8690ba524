#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/runtime/channel.h"
#include "core/runtime/task_group.h"
#include "core/runtime/ticker.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using agent::runtime::Channel;
using agent::runtime::SteadyClock;
using agent::runtime::TickSchedule;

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
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    ch.send(2);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv_for(5s), 2);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, RecvForTimesOutAndCloseWakesWaiters) {
  Channel<int> ch(1);
  auto t0 = SteadyClock::now();
  EXPECT_EQ(ch.recv_for(30ms), std::nullopt);
  EXPECT_GE(SteadyClock::now() - t0, 30ms);

  std::jthread waiter([&] { EXPECT_EQ(ch.recv(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  ch.close();
  waiter.join();
  EXPECT_FALSE(ch.send(1)) << "a closed channel refuses sends";
}

TEST(Channel, StopTokenWakesReceiver) {
  Channel<int> ch(1);
  std::jthread loop([&](std::stop_token st) {
    while (ch.recv(st)) {
    }
  });
  std::this_thread::sleep_for(20ms);
  loop.request_stop();
  loop.join();  // would hang if the stop did not wake the receive
  SUCCEED();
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

TEST(Ticker, StopInterruptsWait) {
  agent::runtime::Ticker ticker(agent::runtime::systemClock(), 1h);
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  EXPECT_FALSE(ticker.wait(src.get_token()));
}

TEST(Ticker, TicksAtPeriod) {
  agent::runtime::Ticker ticker(agent::runtime::systemClock(), 30ms);
  auto t0 = SteadyClock::now();
  std::stop_source src;
  ASSERT_TRUE(ticker.wait(src.get_token()));
  ASSERT_TRUE(ticker.wait(src.get_token()));
  EXPECT_GE(SteadyClock::now() - t0, 60ms);
}

TEST(SleepFor, StopWakesSleeper) {
  std::jthread loop([](std::stop_token st) {
    while (agent::runtime::systemClock().sleepFor(st, 1h)) {
    }
  });
  std::this_thread::sleep_for(10ms);
  auto t0 = SteadyClock::now();
  loop.request_stop();
  loop.join();
  EXPECT_LT(SteadyClock::now() - t0, 5s);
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
    ASSERT_TRUE(testsupport::waitUntil([&] { return done == i + 1; }));
    std::this_thread::sleep_for(
        50ms);  // the worker is waiting again (it counts itself after the task)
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
  ASSERT_TRUE(group.post([&] { ++done; }));
  EXPECT_EQ(group.threads(), 2u);
  gate.open();
  ASSERT_TRUE(testsupport::waitUntil([&] { return done == 6; }));
  EXPECT_EQ(group.threads(), 2u);
}

TEST(TaskGroup, RunsTasksOnFewThreadsAndRefusesWhenFull) {
  std::atomic<int> done{0};
  std::atomic<bool> started{false};
  testsupport::Gate gate;
  {
    agent::runtime::TaskGroup group(1, 2);
    ASSERT_TRUE(group.post([&] {
      started = true;
      gate.wait();
      ++done;
    }));
    for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started.load());
    EXPECT_TRUE(group.post([&] { ++done; }));
    EXPECT_TRUE(group.post([&] { ++done; }));
    EXPECT_FALSE(group.post([&] { ++done; })) << "queue of 2 is full while the worker is blocked";
    gate.open();
    for (int i = 0; i < 2000 && done < 3; ++i) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(done.load(), 3);
}
