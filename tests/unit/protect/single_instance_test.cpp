// The single-instance guard: the pid lock file and the decisions about the process that holds
// it, driven by a fake process table in a private folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/protect/instance/pid_lock.h"
#include "core/protect/instance/single_instance.h"
#include "platform/lock_file.h"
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

// Another process's hold on the lock file (a second open of it holds its own lock, as another
// process would), with `content` written as that holder writes its id.
std::unique_ptr<agent::platform::LockedFile> heldBy(const TempDir& dir,
                                                    const std::string& content) {
  auto held = agent::platform::LockedFile::tryLock(dir.file("kymoAgent.pid"), 0644);
  EXPECT_TRUE(held && *held) << "the test cannot take the lock";
  if (!held || !*held) return nullptr;
  EXPECT_FALSE((*held)->replaceContent(content));
  return std::move(*held);
}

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
  // Taking it again through the same object is no conflict.
  EXPECT_TRUE(lock->tryLock(q));
  EXPECT_TRUE(lock->held());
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
  auto holder = heldBy(dir, "777\n");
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
  EXPECT_FALSE(lock->held());

  // The holder's end frees the lock, whatever the file still says.
  holder.reset();
  EXPECT_TRUE(lock->tryLock(q));
  EXPECT_EQ(readText(dir.file("kymoAgent.pid")), "4242\n");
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

  // Nobody holds the lock: the file's text is no reason to ask about any process.
  auto taken = lock->tryLock(q);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(readText(dir.file("kymoAgent.pid")), "4242\n");
}

// Two takers at the same moment against one file: exactly one holds it, whoever comes first, and
// the file names that one. Run on threads with opens of their own, as two processes would.
TEST(PidLock, OfTwoTakersAtOnceExactlyOneHoldsTheLock) {
  for (int trial = 0; trial < 20; ++trial) {
    TempDir dir("pidlock");
    dir.write("kymoAgent.pid", "777\n");  // stale
    FakeProcesses q;
    auto a = pi::PidLock::create(dir.file("kymoAgent.pid"));
    auto b = pi::PidLock::create(dir.file("kymoAgent.pid"));
    ASSERT_TRUE(a && b);
    agent::utils::Result<void> ra, rb;
    {
      std::jthread ta([&] { ra = a->tryLock(q); });
      std::jthread tb([&] { rb = b->tryLock(q); });
    }
    ASSERT_NE(ra.has_value(), rb.has_value()) << "trial " << trial;
    const auto& lost = ra ? rb : ra;
    EXPECT_EQ(lost.error(), pi::lockErrors().Busy);
    EXPECT_EQ(readText(dir.file("kymoAgent.pid")), "4242\n");
    EXPECT_EQ(filesIn(dir), ONLY_LOCK);
  }
}

// --- the guard ---------------------------------------------------------------------------------

TEST(SingleInstance, NoLockFileTakesTheLock) {
  TempDir dir("guard");
  FakeProcesses q;
  LogCapture log;
  auto lock = pi::SingleInstanceCheck(dir.str(), q);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->held());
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
  auto holder = heldBy(dir, "777\n");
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

// A file naming a live process of another program, with nobody holding the lock: after a reboot
// the old id may well belong to anything. The lock is taken and the file names this agent, so
// the next start sees a live agent, not the same stranger again.
TEST(SingleInstance, AFreeLockNamingAnUnrelatedProcessIsTakenOver) {
  for (const auto& [name, parent] : std::vector<std::pair<std::string, std::string>>{
           {"nginx", "systemd"}, {"agent", "korvane"}, {"nginx", "korvane"}}) {
    TempDir dir("guard");
    dir.write("kymoAgent.pid", "777\n");
    auto q = withOwner(name, parent);
    LogCapture log;
    auto lock = pi::SingleInstanceCheck(dir.str(), q);
    ASSERT_TRUE(lock) << name << ": " << lock.error().message();
    EXPECT_EQ(readText(dir.file("kymoAgent.pid")), "4242\n") << name;
    EXPECT_TRUE(q.signals.empty()) << name;
    EXPECT_TRUE(q.kills.empty()) << name;
    EXPECT_TRUE(log.at(warn).empty()) << log.dump();

    // The next start, while this one lives, finds the lock held and this agent named in it.
    FakeProcesses next;  // SELF, the holder now, is a running agent
    auto again = pi::SingleInstanceCheck(dir.str(), next);
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error(), pi::lockErrors().Busy);
    EXPECT_EQ(next.signals, (std::vector<std::pair<int, int>>{{SELF, 20}})) << name;
  }
}

// Held by a process the file shows as another program: it may be an agent under another name,
// so this one gives up all the same, asking no one to stop.
TEST(SingleInstance, AHeldLockNamingAnUnrelatedProcessIsNotTaken) {
  TempDir dir("guard");
  auto holder = heldBy(dir, "777\n");
  auto q = withOwner("nginx", "systemd");
  LogCapture log;
  auto r = pi::SingleInstanceCheck(dir.str(), q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), pi::lockErrors().Busy);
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
    auto holder = heldBy(dir, "777\n");
    auto q = withOwner("nginx", "systemd");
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
    auto holder = heldBy(dir, "777\n");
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
