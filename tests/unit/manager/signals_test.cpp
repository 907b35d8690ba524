/*
 * Follows a signal from its delivery to the handler and on to the end of the process. A
 * SignalSubscription puts blocked signals on a Channel, handleSignalOnce takes one from it per
 * turn, and a SignalSet finds the handler or returns an error. The shutdown notice is tested
 * separately, against a simulator. Code that ends the process runs in a child: plain exits in
 * gtest's death tests, the notice in a new start of this program.
 */
#include "core/manager/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/child.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "support/wait.h"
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
  // The second registration is dropped without any report, so the order of registration decides
  // which handler runs.
  set.Register(15, [&](int s) { calls.push_back("second " + std::to_string(s)); });
  ASSERT_TRUE(set.Handle(15));
  EXPECT_EQ(calls, std::vector<std::string>{"first 15"});

  auto missing = set.Handle(2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No handler available for signal interrupt");
  // A number without a conventional name falls back to "signal 64", so the message reads "signal
  // signal 64".
  EXPECT_EQ(set.Handle(64).error().message(), "No handler available for signal signal 64");
}

// The log lines and error texts checked in the other tests contain these names, so changing one
// changes those messages too.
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
  testsupport::ManualClock clock;
  // Lets the empty turn run through its 3 s without another thread having to move the clock.
  clock.setAutoAdvance(true);

  EXPECT_FALSE(agent::manager::handleSignalOnce(clock, set, queue, 3s)) << "nothing came this turn";
  EXPECT_EQ(clock.waits(), std::vector<agent::runtime::SteadyClock::duration>{3s});

  queue.send(10);
  queue.send(2);
  EXPECT_TRUE(agent::manager::handleSignalOnce(clock, set, queue, 3s));
  // The result says whether a signal was taken from the queue, not whether it was handled: signal
  // 2 has no handler and still gives true, with the error going to the log.
  EXPECT_TRUE(agent::manager::handleSignalOnce(clock, set, queue, 3s));
  EXPECT_EQ(handled, std::vector<int>{10});
  EXPECT_TRUE(log.has(debug, "Begin to handle signal: user defined signal 1"));
  EXPECT_TRUE(log.has(debug, "Begin to handle signal: interrupt"));
  EXPECT_TRUE(
      log.has(debug, "Handle sig:interrupt error: No handler available for signal interrupt"));
}

TEST(SignalTask, AgentTableIgnoresInterruptAndKnowsTheOthers) {
  testsupport::TempDir home;
  testsupport::TestContext ctx(home.str());
  agent::heartbeat::Ports ports;
  SignalSet set = agent::manager::agentSignalSet(ctx.get(), ports);
  EXPECT_FALSE(set.Handle(2)) << "Ctrl+C is logged and the agent goes on";
  EXPECT_FALSE(set.Handle(3));
  // The handler really exits, so EXPECT_EXIT runs it in a child and this process carries on.
  EXPECT_EXIT(set.Handle(agent::manager::SigUserStop), ::testing::ExitedWithCode(0), "");
}

TEST(SignalTask, UserStopExitsOnlyForItsOwnSignal) {
  testsupport::LogCapture log;
  // Called in the test's own process, because any signal other than SigUserStop has to return
  // after the warning.
  agent::manager::ExitBySigUserStop(15);
  EXPECT_TRUE(log.has(warn, "Handle signal is not SigUserStop"));
  EXPECT_EXIT(agent::manager::ExitBySigUserStop(agent::manager::SigUserStop),
              ::testing::ExitedWithCode(0), "");
}

// Runs in a forked child, whose only thread blocks the signals the way main does.
[[noreturn]] void deliverOwnSignal(int sig) {
  // Has to come before the subscription and the signal. Threads inherit the mask of the thread
  // that starts them, and a signal sent while unblocked would take its default action.
  agent::platform::blockAgentSignals();
  Channel<int> queue(agent::manager::SIGNAL_CHAN_CAPACITY);
  agent::manager::SignalSubscription subscription(queue, 50ms);
  agent::platform::signalProcess(sig);
  // The limit turns a lost signal into exit status 1 instead of a child that hangs.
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
  std::atomic<bool> ended{false};
  // The subscription lives on a thread of its own, so the test can report a slow destructor while
  // it is still running.
  std::jthread owner([&] {
    { agent::manager::SignalSubscription subscription(queue, 20ms); }
    // Reached only once the destructor at the end of the inner block has returned, so the flag
    // means that the subscription is completely finished.
    ended = true;
  });
  EXPECT_TRUE(testsupport::waitUntil([&] { return ended.load(); }))
      << "the subscription's thread did not end after its turn";
}

// The notice ends its process, so it runs in a child: a fresh start of this program, not a fork.
// A fork taken while the simulator's threads hold a lock (the sanitizer's allocator, a mutex)
// leaves the child waiting on it for ever.
constexpr const char* NOTICE_HOME = "AGENT_TEST_NOTICE_HOME";
// The parent passes its values to the child through environment variables, so both sides use these
// same constants.
constexpr const char* NOTICE_SIGNAL = "AGENT_TEST_NOTICE_SIGNAL";
constexpr const char* NOTICE_ENDPOINT = "AGENT_TEST_NOTICE_ENDPOINT";
constexpr const char* NOTICE_MARK = "notice child sends signal ";
// Differs from 0, so a notice that returns instead of ending the process fails the parent's check
// of the exit code.
constexpr int NOTICE_RETURNED = 3;

class ShutdownNoticeTest : public hbtest::AgentHomeTest {
 protected:
  // Runs ShutdownNoticeChild for `signal` over this test's home, with `endpoint` as the metrics
  // endpoint. Empty (and the test failed) when it cannot start or does not end in time.
  std::optional<agent::platform::ChildResult> noticeInChild(int signal,
                                                            const std::string& endpoint) {
    agent::platform::ChildOptions options;
    // The child's test is disabled so that ordinary runs skip it. The filter selects it, and the
    // extra flag is needed for it to run.
    options.argv = {agent::platform::executablePath(), "--gtest_also_run_disabled_tests",
                    "--gtest_filter=ShutdownNoticeChild.DISABLED_SendTheNotice"};
    // Sharding inherited from a CI run could leave the child with no test to run.
    options.extraEnv = {std::string(NOTICE_HOME) + "=" + home_,
                        std::string(NOTICE_SIGNAL) + "=" + std::to_string(signal),
                        std::string(NOTICE_ENDPOINT) + "=" + endpoint, "GTEST_TOTAL_SHARDS=1",
                        "GTEST_SHARD_INDEX=0"};
    auto child = agent::platform::Child::start(options);
    if (!child) {
      ADD_FAILURE() << "the notice child did not start: " << child.error();
      return std::nullopt;
    }
    auto result = (*child)->wait(30s);
    if (!result) ADD_FAILURE() << "the notice child did not end within 30 s";  // killed on return
    return result;
  }
};

TEST_F(ShutdownNoticeTest, StatusFollowsTheSignal) {
  struct Case {
    int signal;
    const char* status;
  };
  // Only 15 means an upgrade, and the other numbers tried here all give "stopped".
  for (auto c :
       {Case{15, "upgrading"}, Case{3, "stopped"}, Case{9, "stopped"}, Case{2, "stopped"}}) {
    // The time is passed in, so the event can be compared with an exact value.
    auto e = agent::manager::shutdownNotice(ctx(), c.signal, 1700000000123);
    EXPECT_EQ(e.Status, c.status) << c.signal;
    EXPECT_EQ(e.TimeStamp, 1700000000123);
    EXPECT_EQ(e.InstanceId, conf_->InstanceId);
    EXPECT_EQ(e.MetaData.MAVRO.Detail, "");
    EXPECT_EQ(e.MetaData.KYMO.Detail, "");
  }
}

TEST_F(ShutdownNoticeTest, NoticeIsSentAndTheProcessExitsZero) {
  auto child = noticeInChild(agent::manager::SIG_UPGRADE, sim_.baseUrl());
  ASSERT_TRUE(child);
  EXPECT_EQ(child->exitCode, 0) << child->stdoutText << child->stderrText;
  // An exit code of 0 isn't enough, because gtest also exits with 0 when the filter matches no
  // test. The printed mark proves that the child got as far as sending.
  EXPECT_NE(child->stdoutText.find(NOTICE_MARK + std::to_string(agent::manager::SIG_UPGRADE)),
            std::string::npos)
      << child->stdoutText;
  auto r = sim_.waitFor(cloudsim::onRoute(cloudsim::Route::AgentStatus), 5s);
  ASSERT_TRUE(r) << "the child's notice reached the simulator";
  EXPECT_TRUE(r->verification.accepted()) << r->verification.reason;
  EXPECT_NE(r->body.find(R"("status":"upgrading")"), std::string::npos) << r->body;
}

TEST_F(ShutdownNoticeTest, ExitsZeroWhenTheEndpointIsDown) {
  auto child = noticeInChild(agent::manager::SIG_STOP, hbtest::unreachableUrl());
  ASSERT_TRUE(child);
  // A notice that can't be delivered must not change the exit status or keep the process from
  // ending.
  EXPECT_EQ(child->exitCode, 0) << child->stdoutText << child->stderrText;
  EXPECT_NE(child->stdoutText.find(NOTICE_MARK + std::to_string(agent::manager::SIG_STOP)),
            std::string::npos)
      << child->stdoutText;
  EXPECT_TRUE(sim_.requests(cloudsim::onRoute(cloudsim::Route::AgentStatus)).empty());
}

// Run only as the child of ShutdownNoticeTest, which names the home, signal and endpoint.
TEST(ShutdownNoticeChild, DISABLED_SendTheNotice) {
  const char* home = std::getenv(NOTICE_HOME);
  const char* signal = std::getenv(NOTICE_SIGNAL);
  const char* endpoint = std::getenv(NOTICE_ENDPOINT);
  // Started by hand without the variables, the test fails here before it reads a null pointer.
  ASSERT_TRUE(home && signal && endpoint);
  testsupport::TestContext ctx(home);
  agent::heartbeat::Ports ports;
  ports.metricsEndpoint = [&] { return std::string(endpoint); };
  std::printf("%s%s\n", NOTICE_MARK, signal);
  // Output to a pipe is buffered, and the process may end without flushing it, which would lose
  // the mark that the parent looks for.
  std::fflush(stdout);
  agent::manager::HandleSignalDirect(ctx.get(), ports, std::stoi(signal));
  std::_Exit(NOTICE_RETURNED);  // not reached while the notice ends the process
}

}  // namespace
