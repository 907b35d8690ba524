#include "core/manager/signals.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/signals.h"
#include "unit/heartbeat/hb_test_support.h"

using namespace std::chrono_literals;
using agent::manager::SignalSet;
using agent::runtime::Channel;
using spdlog::level::debug;
using spdlog::level::warn;

namespace {

TEST(SignalSet, FirstRegistrationWinsAndUnknownSignalsAreErrors) {
  std::vector<std::string> calls;
  SignalSet set;
  set.Register(15, [&](int s) { calls.push_back("first " + std::to_string(s)); });
  set.Register(15, [&](int s) { calls.push_back("second " + std::to_string(s)); });
  ASSERT_TRUE(set.Handle(15));
  EXPECT_EQ(calls, std::vector<std::string>{"first 15"});

  auto missing = set.Handle(2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No handler available for signal interrupt");
  EXPECT_EQ(set.Handle(64).error().message(), "No handler available for signal signal 64");
}

TEST(SignalNames, ConventionalNames) {
  EXPECT_EQ(agent::platform::signalName(15), "terminated");
  EXPECT_EQ(agent::platform::signalName(2), "interrupt");
  EXPECT_EQ(agent::platform::signalName(9), "killed");
  EXPECT_EQ(agent::platform::signalName(20), "stopped");
}

TEST(SignalTask, OneTurnDispatchesOrLogsTheMissingHandler) {
  testsupport::LogCapture log;
  std::vector<int> handled;
  SignalSet set;
  set.Register(10, [&](int s) { handled.push_back(s); });
  Channel<int> queue(agent::manager::SIGNAL_CHAN_CAPACITY);

  EXPECT_FALSE(agent::manager::handleSignalOnce(set, queue, 10ms)) << "nothing came this turn";

  queue.send(10);
  queue.send(2);
  EXPECT_TRUE(agent::manager::handleSignalOnce(set, queue, 10ms));
  EXPECT_TRUE(agent::manager::handleSignalOnce(set, queue, 10ms));
  EXPECT_EQ(handled, std::vector<int>{10});
  EXPECT_TRUE(log.has(debug, "Begin to handle signal: user defined signal 1"));
  EXPECT_TRUE(log.has(debug, "Begin to handle signal: interrupt"));
  EXPECT_TRUE(
      log.has(debug, "Handle sig:interrupt error: No handler available for signal interrupt"));
}

TEST(SignalTask, AgentTableIgnoresInterruptAndKnowsTheOthers) {
  testsupport::TempDir home;
  testsupport::TestContext ctx(home.str());
  SignalSet set = agent::manager::agentSignalSet(ctx.get());
  EXPECT_FALSE(set.Handle(2)) << "Ctrl+C is logged and the agent goes on";
  EXPECT_FALSE(set.Handle(3));
  EXPECT_EXIT(set.Handle(agent::manager::SigUserStop), ::testing::ExitedWithCode(0), "");
}

TEST(SignalTask, UserStopExitsOnlyForItsOwnSignal) {
  testsupport::LogCapture log;
  agent::manager::ExitBySigUserStop(15);
  EXPECT_TRUE(log.has(warn, "Handle signal is not SigUserStop"));
  EXPECT_EXIT(agent::manager::ExitBySigUserStop(agent::manager::SigUserStop),
              ::testing::ExitedWithCode(0), "");
}

// Runs in a forked child, whose only thread blocks the signals the way main does.
[[noreturn]] void deliverOwnSignal(int sig) {
  agent::platform::blockAgentSignals();
  Channel<int> queue(agent::manager::SIGNAL_CHAN_CAPACITY);
  agent::manager::SignalSubscription subscription(queue, 50ms);
  agent::platform::signalProcess(sig);
  auto got = queue.recv_for(10s);
  agent::platform::exitNow(got == sig ? 0 : 1);
}

TEST(SignalTask, BlockedSignalsReachTheSubscriptionQueue) {
  // 10 is SIGUSR1 and 20 SIGTSTP on Linux: unblocked, one would end the process, the other stop it.
  EXPECT_EXIT(deliverOwnSignal(10), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(deliverOwnSignal(20), ::testing::ExitedWithCode(0), "");
}

TEST(SignalTask, SubscriptionStopsWithinATurn) {
  Channel<int> queue(1);
  auto t0 = std::chrono::steady_clock::now();
  { agent::manager::SignalSubscription subscription(queue, 20ms); }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

class ShutdownNoticeTest : public hbtest::AgentHomeTest {};

TEST_F(ShutdownNoticeTest, StatusFollowsTheSignal) {
  struct Case {
    int signal;
    const char* status;
  };
  for (auto c :
       {Case{15, "upgrading"}, Case{3, "stopped"}, Case{9, "stopped"}, Case{2, "stopped"}}) {
    auto e = agent::manager::shutdownNotice(ctx(), c.signal, 1700000000123);
    EXPECT_EQ(e.Status, c.status) << c.signal;
    EXPECT_EQ(e.TimeStamp, 1700000000123);
    EXPECT_EQ(e.InstanceId, conf_->InstanceId);
    EXPECT_EQ(e.MetaData.MAVRO.Detail, "");
    EXPECT_EQ(e.MetaData.KYMO.Detail, "");
  }
}

TEST_F(ShutdownNoticeTest, NoticeIsSentAndTheProcessExitsZero) {
  EXPECT_EXIT(agent::manager::HandleSignalDirect(ctx(), agent::manager::SIG_UPGRADE),
              ::testing::ExitedWithCode(0), "");
  auto r = sim_.waitFor(cloudsim::onRoute(cloudsim::Route::AgentStatus), 5s);
  ASSERT_TRUE(r) << "the forked notice reached the simulator";
  EXPECT_TRUE(r->verification.accepted()) << r->verification.reason;
  EXPECT_NE(r->body.find(R"("status":"upgrading")"), std::string::npos) << r->body;
}

TEST_F(ShutdownNoticeTest, ExitsZeroWhenTheEndpointIsDown) {
  setEndpoint(hbtest::unreachableUrl());
  EXPECT_EXIT(agent::manager::HandleSignalDirect(ctx(), agent::manager::SIG_STOP),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
