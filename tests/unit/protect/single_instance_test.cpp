// The single-instance guard: the pid lock file and the decisions about the process that holds
// it, driven by a fake process table in a private folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/protect/instance/pid_lock.h"
#include "core/protect/instance/single_instance.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace pi = agent::protect::instance;
using agent::platform::SysResult;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using testsupport::LogCapture;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

constexpr int SELF = 4242;
constexpr int OTHER = 777;    // the pid a lock file names
constexpr int PARENT = 31;    // OTHER's parent
constexpr int STRANGER = 55;  // a process with no bearing on the lock

struct FakeProcess {
  std::string name;
  int parent = 0;
};

// A process table. Every query can be made to fail for a given pid; signals and kills are
// recorded, never sent.
class FakeProcesses : public pi::ProcessQueries {
 public:
  std::map<int, FakeProcess> table{{SELF, {"agent", 1}}};
  std::set<int> failRunning, failExists, failName, failParent;
  bool signalFails = false;
  bool killFails = false;
  std::vector<std::pair<int, int>> signals;
  std::vector<int> kills;
  int ownPidCalls = 0;
  std::function<void()> onOwnPid;  // runs at the start of every lock attempt

  int ownPid() override {
    ++ownPidCalls;
    if (onOwnPid) onOwnPid();
    return SELF;
  }
  SysResult<bool> running(int pid) override {
    if (failRunning.contains(pid)) return std::unexpected("running query failed");
    return table.contains(pid);
  }
  SysResult<bool> exists(int pid) override {
    if (failExists.contains(pid)) return std::unexpected("exists query failed");
    return table.contains(pid);
  }
  SysResult<std::string> name(int pid) override {
    if (failName.contains(pid) || !table.contains(pid)) return std::unexpected("no name");
    return table.at(pid).name;
  }
  SysResult<int> parent(int pid) override {
    if (failParent.contains(pid) || !table.contains(pid)) return std::unexpected("no parent");
    return table.at(pid).parent;
  }
  SysResult<void> signal(int pid, int sig) override {
    signals.emplace_back(pid, sig);
    if (signalFails) return std::unexpected("signal refused");
    return {};
  }
  SysResult<void> kill(int pid) override {
    kills.push_back(pid);
    if (killFails) return std::unexpected("kill refused");
    return {};
  }
};

// OTHER holds the lock as `name`, started by PARENT named `parentName`.
FakeProcesses withOwner(const std::string& name, const std::string& parentName) {
  FakeProcesses q;
  q.table[OTHER] = {name, PARENT};
  q.table[PARENT] = {parentName, 1};
  return q;
}

std::vector<std::string> filesIn(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

const std::vector<std::string> ONLY_LOCK{"kymoAgent.pid"};

// --- the owner's text --------------------------------------------------------------------------

TEST(PidLock, OwnerTextMustBeAPositiveInt) {
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"4711\n", 4711},
      {" 12 \r\n", 12},
      {"\t2147483647", 2147483647},
      {"abc", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"12abc", std::nullopt},
      {"+5", std::nullopt},
      {"1 2", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(pi::parseOwnerPid(text), want) << '"' << text << '"';
  }
}

// --- taking the lock ---------------------------------------------------------------------------

TEST(PidLock, RefusesRelativePaths) {
  for (const char* path : {"kymoAgent.pid", "run/kymoAgent.pid", ""}) {
    auto lock = pi::PidLock::create(path);
    ASSERT_FALSE(lock) << path;
    EXPECT_EQ(lock.error(), pi::lockErrors().NeedAbsPath);
    EXPECT_EQ(lock.error().message(), "Lockfiles must be given as absolute path names");
  }
}

TEST(PidLock, FreshLockHoldsOwnPidAndLeavesNoTemporaryFile) {
  TempDir dir("pidlock");
  FakeProcesses q;
  auto lock = pi::PidLock::create(dir.file("kymoAgent.pid"));
  ASSERT_TRUE(lock);
  auto taken = lock->tryLock(q);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(readText(dir.file("kymoAgent.pid")), "4242\n");
  EXPECT_EQ(filesIn(dir), ONLY_LOCK);
  // Taking it again from the same process is no conflict.
  EXPECT_TRUE(lock->tryLock(q));
  auto owner = lock->owner(q);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, SELF);
}

TEST(PidLock, FileNamingThisProcessIsTakenOver) {
  // A file of an earlier life with the same id: it is not our link, yet no one else's lock.
  TempDir dir("pidlock");
  dir.write("kymoAgent.pid", "4242\n");
  FakeProcesses q;
  auto lock = pi::PidLock::create(dir.file("kymoAgent.pid"));
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->tryLock(q));
  EXPECT_EQ(filesIn(dir), ONLY_LOCK);
}

TEST(PidLock, RunningOtherOwnerKeepsTheLock) {
  TempDir dir("pidlock");
  dir.write("kymoAgent.pid", "777\n");
  auto q = withOwner("agent", "init");
  auto lock = pi::PidLock::create(dir.file("kymoAgent.pid"));
  ASSERT_TRUE(lock);
  auto taken = lock->tryLock(q);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "Locked by other process");
  EXPECT_EQ(readText(dir.file("kymoAgent.pid")), "777\n");
  EXPECT_EQ(filesIn(dir), ONLY_LOCK);
  auto owner = lock->owner(q);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, OTHER);
}

TEST(PidLock, OwnerReadingFailures) {
  TempDir dir("pidlock");
  FakeProcesses q;
  q.failRunning.insert(STRANGER);
  auto lock = pi::PidLock::create(dir.file("kymoAgent.pid"));
  ASSERT_TRUE(lock);

  EXPECT_FALSE(lock->owner(q)) << "no file";
  dir.write("kymoAgent.pid", "abc");
  EXPECT_EQ(lock->owner(q).error().message(), "Lockfile contains invalid pid for system");
  dir.write("kymoAgent.pid", std::string(100, ' ') + "777");  // longer than any pid file
  EXPECT_EQ(lock->owner(q).error(), pi::lockErrors().InvalidPid);
  dir.write("kymoAgent.pid", "777\n");
  EXPECT_EQ(lock->owner(q).error().message(),
            "Lockfile contains pid of process not existent on this system anymore");
  dir.write("kymoAgent.pid", "55\n");
  EXPECT_EQ(lock->owner(q).error().message(), "running query failed");

  // A query that cannot answer is no licence to take the file over.
  auto taken = lock->tryLock(q);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "running query failed");
  EXPECT_EQ(readText(dir.file("kymoAgent.pid")), "55\n");
}

TEST(PidLock, LockFileThatKeepsComingBackEndsTheAttempts) {
  TempDir dir("pidlock");
  FakeProcesses q;
  // Someone rewrites a stale file right before every link.
  q.onOwnPid = [&] { writeText(dir.file("kymoAgent.pid"), "777\n"); };
  auto lock = pi::PidLock::create(dir.file("kymoAgent.pid"));
  ASSERT_TRUE(lock);
  auto taken = lock->tryLock(q);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), pi::lockErrors().DeadOwner);
  EXPECT_EQ(q.ownPidCalls, pi::MAX_LOCK_ATTEMPTS);
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{}) << "temporary files left behind";
}

// --- the guard ---------------------------------------------------------------------------------

TEST(SingleInstance, NoLockFileTakesTheLock) {
  TempDir dir("guard");
  FakeProcesses q;
  LogCapture log;
  ASSERT_TRUE(pi::SingleInstanceCheck(dir.str(), q));
  EXPECT_EQ(readText(dir.file("kymoAgent.pid")), "4242\n");
  EXPECT_TRUE(
      log.has(debug, "New lockfile(" + dir.file("kymoAgent.pid") + ") successfully or existed"))
      << log.dump();
  EXPECT_TRUE(log.at(warn).empty()) << log.dump();
}

TEST(SingleInstance, StaleLockIsTakenOverSilently) {
  // 777 is not in the table: a process that has ended.
  for (const char* stale : {"abc", "0", "-3", "", "99999999999", "12abc", "777\n"}) {
    TempDir dir("guard");
    dir.write("kymoAgent.pid", stale);
    FakeProcesses q;
    LogCapture log;
    auto r = pi::SingleInstanceCheck(dir.str(), q);
    ASSERT_TRUE(r) << '"' << stale << "\": " << r.error().message();
    EXPECT_EQ(readText(dir.file("kymoAgent.pid")), "4242\n") << stale;
    EXPECT_EQ(filesIn(dir), ONLY_LOCK) << stale;
    EXPECT_TRUE(log.at(warn).empty()) << stale << '\n' << log.dump();
    EXPECT_TRUE(log.at(err).empty()) << stale << '\n' << log.dump();
  }
}

TEST(SingleInstance, RefusesRelativeOrMissingDirectory) {
  LogCapture log;
  FakeProcesses q;
  auto relative = pi::SingleInstanceCheck("run", q);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "Lockfiles must be given as absolute path names");
  EXPECT_TRUE(log.has(err,
                      "Cannot init pid file and error is:Lockfiles must be given as absolute path "
                      "names"))
      << log.dump();

  log.clear();
  auto none = pi::SingleInstanceCheck("", q);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("working directory is unknown"), std::string::npos)
      << none.error().message();
  EXPECT_TRUE(log.anyStartsWith(err, "Cannot init pid file and error is:")) << log.dump();
  EXPECT_EQ(q.ownPidCalls, 0) << "no lock attempt without a place for the file";
}

TEST(SingleInstance, LiveAgentIsAskedToStopAndTheNewOneGivesUp) {
  TempDir dir("guard");
  dir.write("kymoAgent.pid", "777\n");
  auto q = withOwner("agent", "korvane");
  LogCapture log;
  auto r = pi::SingleInstanceCheck(dir.str(), q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Locked by other process");
  EXPECT_EQ(q.signals, (std::vector<std::pair<int, int>>{{OTHER, 20}}));
  EXPECT_TRUE(q.kills.empty());
  EXPECT_EQ(readText(dir.file("kymoAgent.pid")), "777\n");
  for (const auto& [level, line] : std::vector<std::pair<spdlog::level::level_enum, std::string>>{
           {warn, "Cannot lock, reason is: Locked by other process"},
           {debug, "GetOwner successfully and pid in file is: 777"},
           {debug, "Agent process name is:agent"},
           {info,
            "PID(777) in kymoAgent.pid does exist and the name(agent) does MATCH the agent name, "
            "which indicates the agent process is running"},
           {err, "Other agent is running, is a panic scene, kill it. Pid: 777"},
           {info, "Send SigUserStop signal success, pid:777"},
       }) {
    EXPECT_TRUE(log.has(level, line)) << line << '\n' << log.dump();
  }
}

TEST(SingleInstance, UnrelatedOwnerLetsTheAgentStartWithoutTheLock) {
  TempDir dir("guard");
  dir.write("kymoAgent.pid", "777\n");
  auto q = withOwner("nginx", "systemd");
  LogCapture log;
  ASSERT_TRUE(pi::SingleInstanceCheck(dir.str(), q));
  EXPECT_EQ(readText(dir.file("kymoAgent.pid")), "777\n");
  EXPECT_TRUE(q.signals.empty());
  EXPECT_TRUE(q.kills.empty());
  EXPECT_TRUE(log.has(info,
                      "PID(777) in kymoAgent.pid does exist and the name(nginx) does NOT MATCH the "
                      "agent name, which indicates the agent process is running"))
      << log.dump();
}

TEST(SingleInstance, DoubtAboutTheOwnerCountsAsARunningAgent) {
  struct Case {
    const char* what;
    std::function<void(FakeProcesses&)> breakIt;
    std::string errorLine;
  };
  const Case cases[] = {
      {"running", [](FakeProcesses& q) { q.failRunning.insert(OTHER); }, ""},
      {"exists", [](FakeProcesses& q) { q.failExists.insert(OTHER); },
       "Exec PidExists(777) failed and error is:exists query failed"},
      {"name", [](FakeProcesses& q) { q.failName.insert(OTHER); },
       "Exec p.Name() failed and error is:no name"},
      {"parent", [](FakeProcesses& q) { q.failParent.insert(OTHER); },
       "Exec p.Parent() failed and error is:no parent"},
      {"parent's name", [](FakeProcesses& q) { q.failName.insert(PARENT); },
       "Exec p.Name()[parent] failed and error is:no name"},
  };
  for (const auto& c : cases) {
    TempDir dir("guard");
    dir.write("kymoAgent.pid", "777\n");
    auto q = withOwner("nginx", "systemd");  // would start without the lock, were all known
    c.breakIt(q);
    LogCapture log;
    auto r = pi::SingleInstanceCheck(dir.str(), q);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(readText(dir.file("kymoAgent.pid")), "777\n") << c.what;
    if (!c.errorLine.empty()) {
      EXPECT_TRUE(log.has(err, c.errorLine)) << c.what << log.dump();
    }
    EXPECT_TRUE(q.signals.empty() && q.kills.empty()) << c.what;
  }
}

TEST(SingleInstance, IsCurrentAgentPidByNameAndParent) {
  struct Case {
    std::string name;
    std::string parentName;
    bool agent;
  };
  const Case cases[] = {
      {"agent", "systemd", true},    {"agent.exe", "explorer.exe", true},
      {"nginx", "korvane", true},    {"nginx.exe", "korvane.exe", true},
      {"nginx", "systemd", false},   {"Agent.exe", "services.exe", false},  // names are exact
      {"agent2", "korvane2", false}, {"nginx", "Korvane", false},
  };
  for (const auto& c : cases) {
    auto q = withOwner(c.name, c.parentName);
    LogCapture log;
    EXPECT_EQ(pi::isCurrentAgentPID(OTHER, q), c.agent) << c.name << " under " << c.parentName;
    const bool named = c.name == "agent" || c.name == "agent.exe";
    EXPECT_EQ(q.signals.size(), named ? 1u : 0u) << c.name;
    if (!named && c.agent) {
      EXPECT_TRUE(log.has(info, "Agent's parent(daemon - 31) process is running")) << log.dump();
    }
  }

  FakeProcesses gone;
  LogCapture log;
  EXPECT_FALSE(pi::isCurrentAgentPID(OTHER, gone));
  EXPECT_TRUE(log.has(info,
                      "PID(777) in kymoAgent.pid does not exist in system, it may be the legacy "
                      "file from last process"))
      << log.dump();
}

TEST(SingleInstance, AgentThatIgnoresTheSignalIsKilledOnlyUnderTheDaemon) {
  struct Case {
    std::string parentName;
    bool killFails;
    bool killed;
  };
  const Case cases[] = {
      {"korvane.exe", false, true},
      {"korvane", true, true},
      {"explorer.exe", false, false},
  };
  for (const auto& c : cases) {
    TempDir dir("guard");
    dir.write("kymoAgent.pid", "777\n");
    auto q = withOwner("agent.exe", c.parentName);
    q.signalFails = true;
    q.killFails = c.killFails;
    LogCapture log;
    auto r = pi::SingleInstanceCheck(dir.str(), q);
    ASSERT_FALSE(r) << c.parentName;
    EXPECT_EQ(r.error().message(), "Locked by other process");
    EXPECT_EQ(q.signals, (std::vector<std::pair<int, int>>{{OTHER, 20}}));
    EXPECT_EQ(q.kills, c.killed ? std::vector<int>{OTHER} : std::vector<int>{}) << c.parentName;
    EXPECT_TRUE(log.has(err, "Cannot kill running agent. signal refused, stopped")) << log.dump();
    EXPECT_TRUE(log.has(debug, "Agent's parent process name is:" + c.parentName)) << log.dump();
    EXPECT_EQ(log.has(warn, "Try to kill agent process error:kill refused"), c.killFails)
        << log.dump();
  }
}

TEST(SingleInstance, KillAgentProcessStopsWhenTheProcessCannotBeFound) {
  FakeProcesses q;  // OTHER is not in the table
  LogCapture log;
  pi::killAgentProcess(OTHER, q);
  EXPECT_TRUE(log.has(warn, "Get process nil by pid: 777, cannot kill it")) << log.dump();

  q.failExists.insert(OTHER);
  pi::killAgentProcess(OTHER, q);
  EXPECT_TRUE(log.has(err, "Cannot get process by pid when try to kill agent. exists query failed"))
      << log.dump();
  EXPECT_TRUE(q.signals.empty() && q.kills.empty());
}

}  // namespace
