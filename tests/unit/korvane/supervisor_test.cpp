// The supervisor's rules over a fake service control manager and a fake agent, on the manual
// clock: when the agent starts again, what a stop does in which order, and what the log says.
#include "korvane/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/manual_clock.h"

using namespace std::chrono_literals;
using agent::korvane::Supervisor;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// One journal for the service control manager and the agent, so the tests see the order of
// everything the supervisor does.
struct Journal {
  std::vector<std::string> events;
};

// Notes the supervisor's reports. The journal gets only the order of events, while checkpoints and
// hints keep the numbers of each stop-pending report at the same index.
class FakeScm : public agent::korvane::ServiceControl {
 public:
  explicit FakeScm(Journal& j) : j_(j) {}
  void running() override { j_.events.push_back("running"); }
  void stopPending(std::uint32_t checkpoint, std::chrono::milliseconds waitHint) override {
    checkpoints.push_back(checkpoint);
    hints.push_back(waitHint);
    j_.events.push_back("stop-pending");
  }
  void stopped() override { j_.events.push_back("stopped"); }
  std::vector<std::uint32_t> checkpoints;
  std::vector<std::chrono::milliseconds> hints;

 private:
  // Held by reference and shared with FakeAgent, so the journal has to be built before both and
  // outlive them.
  Journal& j_;
};

// A process reduced to a flag and an exit status. The status is empty before the first start and
// while the agent runs, and it is set by exit() or by a successful endJob.
class FakeAgent : public agent::korvane::AgentProcess {
 public:
  FakeAgent(Journal& j, testsupport::ManualClock& clock) : j_(j), clock_(clock) {}

  std::expected<std::uint32_t, std::string> start() override {
    j_.events.push_back("start");
    // Each queued text fails one start and is used up by it, so one entry means one failure and
    // then success. A failed start uses no pid.
    if (!startFailures.empty()) {
      auto why = startFailures.front();
      startFailures.pop_front();
      return std::unexpected(why);
    }
    running_ = true;
    // Without this the next tick would read the previous run's status and take the new agent for
    // an ended one.
    status_.reset();
    // Counts up before returning, so the first agent has pid 101.
    return ++pid_;
  }
  std::optional<std::int32_t> exitStatus() override { return status_; }
  bool endJob(std::chrono::milliseconds) override {
    j_.events.push_back("end-job");
    if (running_ && jobEnds) {
      running_ = false;
      status_ = 1;  // what TerminateJobObject gives
    }
    return jobEnds;
  }
  std::expected<void, std::string> startStopCommand() override {
    // The entry itself tells whether the agent was still running at that moment, so a stop command
    // sent too early shows up in the compared journal.
    j_.events.push_back(running_ ? "stop-command while the agent runs" : "stop-command");
    if (!stopCommandStarts) return std::unexpected(std::string("file not found"));
    return {};
  }
  std::optional<std::int32_t> waitStopCommand(std::chrono::milliseconds limit) override {
    // Each unfinished turn uses the whole limit on the manual clock. With 3, three calls time out
    // and the fourth reports status 0; -1 is not counted down, so the command never ends by
    // itself.
    if (stopCommandTurns != 0) {
      if (stopCommandTurns > 0) --stopCommandTurns;
      clock_.advance(limit);
      return std::nullopt;
    }
    j_.events.push_back("stop-command ended");
    return 0;
  }
  void killStopCommand() override { j_.events.push_back("kill stop-command"); }

  // Called by a test to end the agent unasked. It leaves no journal entry, and the supervisor
  // learns of it through exitStatus at its next tick.
  void exit(std::int32_t status) {
    running_ = false;
    status_ = status;
  }

  std::deque<std::string> startFailures;
  bool jobEnds = true;
  bool stopCommandStarts = true;
  int stopCommandTurns = 0;  // 1-second turns before the stop command ends (-1: never)

 private:
  Journal& j_;
  testsupport::ManualClock& clock_;
  bool running_ = false;
  std::optional<std::int32_t> status_;
  std::uint32_t pid_ = 100;
};

struct Lines : agent::korvane::LineSink {
  void line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

// The order of the members matters: each one takes references to those above it, and the
// supervisor, declared last, is destroyed first.
class SupervisorTest : public testing::Test {
 protected:
  testsupport::ManualClock clock;
  Journal journal;
  FakeScm scm{journal};
  FakeAgent agent{journal, clock};
  Lines log;
  Supervisor sup{clock, agent, scm, log};
};

TEST_F(SupervisorTest, StartsAtOnceAndAgainTenSecondsAfterEveryExitWhateverTheStatus) {
  // tick returns the time at which it next has something to do; max means that no restart is
  // pending.
  EXPECT_EQ(sup.tick(), agent::runtime::SteadyClock::time_point::max());
  EXPECT_TRUE(sup.agentRunning());
  // The fuse's -1, a second instance's 2, an unwritable record's 1, and a clean 0.
  for (std::int32_t status : {-1, 2, 1, 0}) {
    SCOPED_TRACE(status);
    // A long run first, to show that the ten seconds count from the exit and not from the last
    // start.
    clock.advance(5min);
    agent.exit(status);
    auto exitedAt = clock.steadyNow();
    EXPECT_EQ(sup.tick(), exitedAt + 10s);
    EXPECT_FALSE(sup.agentRunning());
    clock.advance(9999ms);
    EXPECT_EQ(sup.tick(), exitedAt + 10s) << "not before its time";
    EXPECT_FALSE(sup.agentRunning());
    clock.advance(1ms);
    EXPECT_EQ(sup.tick(), agent::runtime::SteadyClock::time_point::max());
    EXPECT_TRUE(sup.agentRunning());
  }
  EXPECT_EQ(std::count(journal.events.begin(), journal.events.end(), "start"), 5);
  // Five starts and four exits give one line each.
  ASSERT_EQ(log.lines.size(), 9u);
  EXPECT_EQ(log.lines[0], "2026-01-01T00:00:00.000Z agent started (pid 101)");
  EXPECT_THAT(log.lines[1], HasSubstr(" agent (pid 101) exited with status -1; starting it again "
                                      "in 10 s"));
  EXPECT_THAT(log.lines[2], HasSubstr(" agent started (pid 102)"));
  EXPECT_THAT(log.lines[3], HasSubstr("exited with status 2;"));
}

TEST_F(SupervisorTest, AFailedStartIsLoggedAndTriedAgainTenSecondsLater) {
  // One failure only, so the second try succeeds. The delay is the same as after an exit.
  agent.startFailures = {"agent.exe: file not found"};
  auto t0 = clock.steadyNow();
  EXPECT_EQ(sup.tick(), t0 + 10s);
  EXPECT_FALSE(sup.agentRunning());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_THAT(log.lines[0], HasSubstr("agent could not be started: agent.exe: file not found; "
                                      "trying again in 10 s"));
  clock.advance(10s);
  sup.tick();
  EXPECT_TRUE(sup.agentRunning());
}

TEST_F(SupervisorTest, StopEndsTheJobBeforeTheStopCommandAndReportsPendingUntilStopped) {
  sup.tick();
  agent.stopCommandTurns = 3;  // the notice takes three seconds
  sup.stop();
  // Five stop-pending reports: one before the job is ended, one before the stop command, and one
  // for each of the three seconds it takes.
  EXPECT_THAT(journal.events, ElementsAre("start", "stop-pending", "end-job", "stop-pending",
                                          "stop-command", "stop-pending", "stop-pending",
                                          "stop-pending", "stop-command ended", "stopped"));
  EXPECT_THAT(scm.checkpoints, ElementsAre(1, 2, 3, 4, 5)) << "each report moves on";
  // The reports come a second apart while the command runs, so a hint of one second or less could
  // run out before the next report.
  for (auto hint : scm.hints) EXPECT_GT(hint, 1s) << "the next report comes within the hint";
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_THAT(log.lines[1], HasSubstr(" service stopping: agent (pid 101) ended with status 1; "
                                      "agent stop exited with status 0"));
  // Nothing starts after a stop, even once the restart delay has passed.
  clock.advance(1h);
  EXPECT_EQ(sup.tick(), agent::runtime::SteadyClock::time_point::max());
  EXPECT_EQ(std::count(journal.events.begin(), journal.events.end(), "start"), 1);
}

TEST_F(SupervisorTest, StopWhileWaitingToRestartStillSendsTheNoticeAndStartsNothing) {
  sup.tick();
  agent.exit(-1);
  // This tick notices the exit and sets the restart time. The stop then finds no agent, so there
  // is no end-job and only one stop-pending.
  sup.tick();
  sup.stop();
  EXPECT_THAT(journal.events, ElementsAre("start", "stop-pending", "stop-command",
                                          "stop-command ended", "stopped"));
  EXPECT_THAT(log.lines.back(), HasSubstr("service stopping: no agent was running; agent stop "
                                          "exited with status 0"));
}

TEST_F(SupervisorTest, AStopCommandThatHangsIsEndedAtItsLimitAndTheServiceStillStops) {
  sup.tick();
  agent.stopCommandTurns = -1;
  auto t0 = clock.steadyNow();
  sup.stop();
  // The command never ends, and each wait moves the clock by its limit, so the elapsed time is the
  // supervisor's own limit for the command.
  EXPECT_EQ(clock.steadyNow() - t0, 30s);
  EXPECT_EQ(journal.events.end()[-2], "kill stop-command");
  EXPECT_EQ(journal.events.back(), "stopped");
  EXPECT_GE(scm.checkpoints.size(), 30u) << "stop-pending every turn while it waits";
  EXPECT_THAT(log.lines.back(), HasSubstr("agent stop ended after 30 s"));
}

// Neither failure cuts the stop short: after a job that does not end the stop command is still
// tried, and after that fails too the service still reports stopped. Both causes share one log
// line.
TEST_F(SupervisorTest, FailuresDuringAStopAreLoggedAndTheServiceStillStops) {
  sup.tick();
  agent.jobEnds = false;
  agent.stopCommandStarts = false;
  sup.stop();
  EXPECT_EQ(journal.events.back(), "stopped");
  EXPECT_THAT(log.lines.back(), HasSubstr("agent (pid 101) still running after 10 s; agent stop "
                                          "could not be started: file not found"));
}

TEST(SupervisorStamp, IsUtcWithMilliseconds) {
  using namespace std::chrono;
  // A leap day and a single-digit millisecond, which has to be padded to 007.
  auto t = sys_days{2024y / February / 29} + 23h + 59min + 58s + 7ms;
  EXPECT_EQ(agent::korvane::utcStamp(t), "2024-02-29T23:59:58.007Z");
}

}  // namespace
