// The real agent guarding the host against itself: the fuse ends it with a trip record, a start
// after repeated trips sleeps first, and a second agent in the same home gives way.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "cloudsim/sim.h"
#include "core/protect/fuse/trip_record.h"
#include "support/agent_home.h"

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
  EXPECT_EQ(r->pid, home->pid());
  EXPECT_GT(r->memory, 1u);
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
  EXPECT_EQ(first->readFile(LOCK_FILE), std::to_string(first->pid()) + "\n");

  AgentHome second(*first, AgentHome::SameHome{});
  ASSERT_TRUE(second.start({}, {{"AGENT_TIME_SCALE", "60"}}));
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
    EXPECT_EQ(home->readFile(LOCK_FILE), std::to_string(home->pid()) + "\n");
    auto log = home->readFile("logs/kymo.log");
    EXPECT_EQ(log.find("Cannot lock"), std::string::npos) << log;
  }
}

}  // namespace
