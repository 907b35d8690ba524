// The real agent guarding the host against itself: the fuse ends it with a trip record, a start
// after repeated trips sleeps first, and a second agent in the same home gives way.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cloudsim/sim.h"
#include "core/protect/fuse/trip_record.h"
#include "support/agent_home.h"
#include "support/agent_kind.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using testsupport::AgentFiles;
using testsupport::AgentHome;
using testsupport::Stream;
namespace fs = std::filesystem;

namespace {

const char* const LOCK_FILE = "kymoAgent.pid";
const char* const RECORD_FILE = "kymoAgentCircuitBreaker";

// The pid of a process that has ended and been reaped.
int deadPid() {
  pid_t pid = -1;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// The state letter of /proc/<pid>/stat; 0 when the process is gone.
char processState(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// The id of the agent that runs in `sim`'s view, as the text a lock file holds: the process's own
// id for the Linux agent; for agent.exe, whose Windows id the test cannot see from outside Wine,
// the id its assistant reported in its latest heartbeat (a path apart from the lock file's).
std::string runningPidText(const cloudsim::Sim& sim, const AgentHome& home) {
  if (!testsupport::windowsAgentUnderTest()) return std::to_string(home.pid()) + "\n";
  auto beats = sim.waitForCount(cloudsim::onRoute(cloudsim::Route::AssistantHeartbeat), 1, 30s);
  if (beats.empty()) return "no assistant heartbeat";
  auto body = agent::utils::json::parse(
      sim.requests(cloudsim::onRoute(cloudsim::Route::AssistantHeartbeat)).back().body);
  if (!body || !body->contains("pid")) return "no pid in the assistant heartbeat";
  return std::to_string((*body)["pid"].get<int>()) + "\n";
}

class ProtectionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start());
    files_ = AgentFiles::defaults(sim_.baseUrl());
  }

  std::unique_ptr<AgentHome> started(const std::string& scale = "60") {
    auto home = std::make_unique<AgentHome>(files_);
    EXPECT_TRUE(home->start({}, {{"AGENT_TIME_SCALE", scale}}));
    return home;
  }

  cloudsim::Sim sim_;
  AgentFiles files_;
};

TEST_F(ProtectionE2E, TheSecondLevelEndsTheAgentWithStatus255AndATripRecord) {
  files_.conf["memory_second_threshold"] = 1;  // any process is above one byte
  auto home = started();
  auto exit = home->waitExit(60s);
  ASSERT_TRUE(exit) << home->readFile("logs/kymo.log");
  EXPECT_TRUE(exit->exited());
  EXPECT_EQ(exit->code, 255);

  auto text = home->readFile(RECORD_FILE);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
  auto r = agent::protect::fuse::unmarshalRecord(text.substr(0, text.size() - 1));
  ASSERT_TRUE(r) << text;
  EXPECT_EQ(r->tripType, 1);
  EXPECT_EQ(r->pid, home->agentPid());
  // The resident figure (on Windows the working set, where Wine reads private bytes as 0): any
  // running agent holds more than a megabyte.
  EXPECT_GT(r->memory, std::uint64_t{1} << 20);
  auto at = agent::protect::fuse::parseRecordTime(r->time);
  ASSERT_TRUE(at) << r->time;
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *at), 5min);
  EXPECT_NE(home->readFile("logs/kymo.log").find("Agent will exit due to fuse protection"),
            std::string::npos);
}

TEST_F(ProtectionE2E, ThreeRecentTripsMakeTheNextStartDeleteTheRecordsAndSleepBeforeSending) {
  auto home = std::make_unique<AgentHome>(files_);
  std::string records;
  auto now = std::chrono::system_clock::now();
  for (auto ago : {20min, 3min, 2min, 1min}) {
    records += agent::protect::fuse::marshalRecord(
                   {agent::protect::fuse::recordTimeText(now - ago), 1, 40, 1, 1}) +
               "\n";
  }
  home->writeFile(RECORD_FILE, records);
  // 1200 s of sleep in 10 s.
  ASSERT_TRUE(home->start({}, {{"AGENT_TIME_SCALE", "120"}}));
  auto sleepLine = "Agent will sleep for 1200 seconds due to fuse protection.";
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (home->readFile("logs/kymo.log").find(sleepLine) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(home->readFile("logs/kymo.log").find(sleepLine), std::string::npos)
      << home->readFile("logs/kymo.log");
  EXPECT_FALSE(fs::exists(home->dir() / RECORD_FILE));
  // Nothing goes out while it sleeps: the sleep comes before any service exists.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(sim_.requests().empty());
  EXPECT_FALSE(home->waitForOutput("Agent starts successfully.", 0ms));

  ASSERT_TRUE(home->waitForOutput("Agent starts successfully.", 60s)) << home->output();
  EXPECT_TRUE(sim_.waitFor([](const cloudsim::Recorded&) { return true; }, 30s).has_value());
}

TEST_F(ProtectionE2E, ASecondAgentInTheSameHomeStopsTheFirstAndExitsWithStatus2) {
  auto first = started();
  ASSERT_TRUE(first->waitForOutput("Agent starts successfully.", 30s)) << first->output();
  EXPECT_EQ(first->readFile(LOCK_FILE), runningPidText(sim_, *first));

  AgentHome second(*first, AgentHome::SameHome{});
  ASSERT_TRUE(second.start({}, {{"AGENT_TIME_SCALE", "60"}}));
  if (testsupport::windowsAgentUnderTest()) {
    // No console event reaches an agent on Windows, and one started by hand (not by the daemon,
    // korvane.exe) is left running: the second gives way alone.
    auto secondExit = second.waitExit(60s);
    ASSERT_TRUE(secondExit);
    EXPECT_TRUE(secondExit->exited());
    EXPECT_EQ(secondExit->code, 2);
    EXPECT_TRUE(second.waitForOutput("Locked by other process", 10s, Stream::Stderr))
        << second.output(Stream::Stderr);
    EXPECT_FALSE(first->waitExit(0ms)) << "the first still runs";
    auto log = first->readFile("logs/kymo.log");
    EXPECT_NE(log.find("Cannot kill running agent."), std::string::npos) << log;
    EXPECT_NE(log.find("Agent will sleep one minute after single instance check error.Pid: "),
              std::string::npos)
        << log;
    EXPECT_EQ(first->readFile(LOCK_FILE), runningPidText(sim_, *first));
    return;
  }
  auto firstExit = first->waitExit(30s);
  ASSERT_TRUE(firstExit) << first->readFile("logs/kymo.log");
  EXPECT_TRUE(firstExit->exited());
  EXPECT_EQ(firstExit->code, 0);

  auto secondExit = second.waitExit(60s);
  ASSERT_TRUE(secondExit);
  EXPECT_TRUE(secondExit->exited());
  EXPECT_EQ(secondExit->code, 2);
  // The exit can be seen before the last of the output has been read from the pipe.
  EXPECT_TRUE(second.waitForOutput("Locked by other process", 10s, Stream::Stderr))
      << second.output(Stream::Stderr);
  EXPECT_FALSE(second.waitForOutput("Agent starts successfully.", 0ms));
  auto log = first->readFile("logs/kymo.log");
  EXPECT_NE(log.find("Agent will sleep one minute after single instance check error.Pid: " +
                     std::to_string(second.pid())),
            std::string::npos)
      << log;
}

TEST_F(ProtectionE2E, AStaleOrDamagedLockFileIsTakenOverSilently) {
  int dead = deadPid();
  ASSERT_GT(dead, 0);
  for (const std::string& content : {std::to_string(dead) + "\n", std::string("abc")}) {
    SCOPED_TRACE(content);
    auto home = std::make_unique<AgentHome>(files_);
    home->writeFile(LOCK_FILE, content);
    ASSERT_TRUE(home->start({}, {{"AGENT_TIME_SCALE", "60"}}));
    ASSERT_TRUE(home->waitForOutput("Agent starts successfully.", 30s)) << home->output();
    sim_.clearRequests();
    EXPECT_EQ(home->readFile(LOCK_FILE), runningPidText(sim_, *home));
    auto log = home->readFile("logs/kymo.log");
    EXPECT_EQ(log.find("Cannot lock"), std::string::npos) << log;
  }
}

// Two agents started at the same moment against a stale lock file, ten times over. Never do both
// get past the guard and none is left stopped: either one runs and the other exits with 2, or
// the loser's user-stop signal ends the winner with 0 while the loser exits with 2, and the
// daemon's next start then takes the lock.
TEST_F(ProtectionE2E, TwoAgentsStartingAtOnceAgainstAStaleLockNeverBothRun) {
  const int dead = deadPid();
  ASSERT_GT(dead, 0);
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    sim_.clearRequests();  // the winner's assistant heartbeat tells its id under Wine
    AgentHome a(files_);
    a.writeFile(LOCK_FILE, std::to_string(dead) + "\n");
    AgentHome b(a, AgentHome::SameHome{});
    ASSERT_TRUE(a.start({}, {{"AGENT_TIME_SCALE", "60"}}));
    ASSERT_TRUE(b.start({}, {{"AGENT_TIME_SCALE", "60"}}));

    AgentHome* homes[] = {&a, &b};
    bool stopped = false;
    auto settled = [&] {
      int gaveUp = 0;
      int done = 0;
      for (AgentHome* h : homes) {
        if (processState(h->pid()) == 'T') stopped = true;
        auto e = h->waitExit(0ms);
        if (e && e->exited() && e->code == 2) ++gaveUp;
        if (e || h->waitForOutput("Agent starts successfully.", 0ms)) ++done;
      }
      return stopped || (gaveUp >= 1 && done == 2);
    };
    ASSERT_TRUE(testsupport::waitUntil(settled, 60s))
        << a.output(Stream::Stderr) << b.output(Stream::Stderr) << a.readFile("logs/kymo.log");
    ASSERT_FALSE(stopped) << "an agent was left stopped";

    AgentHome* loser = nullptr;
    AgentHome* winner = nullptr;
    for (AgentHome* h : homes) {
      auto e = h->waitExit(0ms);
      (e && e->exited() && e->code == 2 ? loser : winner) = h;
    }
    ASSERT_TRUE(loser && winner) << "both gave up, or neither did";
    EXPECT_FALSE(loser->waitForOutput("Agent starts successfully.", 0ms));
    if (auto e = winner->waitExit(0ms)) {
      // Ended by the loser's user-stop signal: with 0, and the next start takes the lock.
      EXPECT_TRUE(e->exited());
      EXPECT_EQ(e->code, 0);
      ASSERT_TRUE(winner->start({}, {{"AGENT_TIME_SCALE", "60"}}));
      ASSERT_TRUE(winner->waitForOutput("Agent starts successfully.", 30s))
          << winner->output(Stream::Stderr);
    }
    EXPECT_EQ(a.readFile(LOCK_FILE), runningPidText(sim_, *winner));
    EXPECT_NE(processState(winner->pid()), 'T');
  }
}

// The user-stop signal while the agent is still starting (here: waiting for a valid conf.json)
// stays pending instead of stopping the process, and the signal task ends the agent with 0 as
// soon as it runs.
TEST_F(ProtectionE2E, AUserStopSignalDuringStartUpEndsTheAgentWithZeroOnceSignalsAreHandled) {
  SKIP_ON_WINDOWS_AGENT(
      "the user-stop signal is a console event on Windows, and Wine delivers none to a program "
      "started without a console");
  auto conf = files_.conf;
  // Invalid (a member of the wrong type), yet pointing at the simulator: start-up retries.
  files_.conf["InstanceId"] = 5;
  auto home = std::make_unique<AgentHome>(files_);
  ASSERT_TRUE(home->start({}, {{"AGENT_TIME_SCALE", "60"}}));
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        return home->readFile("logs/kymo.log").find("Parsing general configuration file error") !=
               std::string::npos;
      },
      30s))
      << home->readFile("logs/kymo.log");
  ASSERT_TRUE(home->signal(SIGTSTP));
  home->writeFile("conf.json", agent::utils::json::dump(conf));
  auto exit = home->waitExit(30s);
  ASSERT_TRUE(exit) << "state " << processState(home->pid()) << "\n"
                    << home->readFile("logs/kymo.log");
  EXPECT_TRUE(exit->exited());
  EXPECT_EQ(exit->code, 0);
  EXPECT_NE(home->readFile("logs/kymo.log").find("Agent will stop by SigUserStop. Bye"),
            std::string::npos);
}

}  // namespace
