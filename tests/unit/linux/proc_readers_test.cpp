// The readers against the running machine's /proc.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/processes.h"
#include "platform/sysstats.h"

namespace platform = agent::platform;
using namespace std::chrono_literals;

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A child running `sh -c "sleep 30; :" name args...` in a process group of its own, the group
// killed and the child reaped on scope exit (the shell's "sleep" would otherwise outlive it and
// hold the test's output open for its 30 seconds).
class Child {
 public:
  explicit Child(std::vector<std::string> extraArgs) {
    args_ = {"sh", "-c", "sleep 30; :", "child"};
    args_.insert(args_.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execv("/bin/sh", argv.data());
      ::_exit(127);
    }
  }
  ~Child() { reap(); }
  int pid() const { return pid_; }
  // After the caller reaped the child itself: its id may be reused, so never signal it again; the
  // rest of its group (the shell's "sleep") goes now, while the group still exists.
  void forget() {
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  void reap() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it had not made its group yet
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits until the child has exec'ed (its command line is no longer ours).
  bool waitForExec() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto c = platform::processCmdline(pid_);
      if (c && c->starts_with("sh -c")) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::vector<std::string> args_;
  int pid_ = -1;
};

}  // namespace

TEST(ProcReaders, WholeMachineReadingsAreSane) {
  auto cpu = platform::cpuTimes();
  ASSERT_TRUE(cpu) << cpu.error();
  EXPECT_GT(cpu->user + cpu->system + cpu->idle, 0);
  EXPECT_LE(cpu->guest, cpu->user);

  auto mem = platform::virtualMemory();
  ASSERT_TRUE(mem) << mem.error();
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
  EXPECT_GE(mem->usedPercent, 0);
  EXPECT_LE(mem->usedPercent, 100);

  auto net = platform::netCounters();
  ASSERT_TRUE(net) << net.error();

  auto up = platform::uptimeSeconds();
  ASSERT_TRUE(up) << up.error();
  EXPECT_GT(*up, 0);

  auto disks = platform::diskIoCounters();
  ASSERT_TRUE(disks) << disks.error();

  auto root = platform::diskUsage("/");
  ASSERT_TRUE(root) << root.error();
  EXPECT_GT(root->total, 0u);
  EXPECT_EQ(root->used, root->total - root->free);
  EXPECT_FALSE(platform::diskUsage("/no/such/mount/point"));
}

TEST(ProcReaders, PartitionsAreDistinctBlockDevicesWithUsage) {
  auto parts = platform::partitions();
  ASSERT_TRUE(parts) << parts.error();
  auto disks = platform::diskIoCounters();
  ASSERT_TRUE(disks);
  std::set<std::string> devices;
  for (const auto& p : *parts) {
    SCOPED_TRACE(p.mountPoint);
    EXPECT_TRUE(devices.insert(p.device).second) << "listed twice: " << p.device;
    EXPECT_EQ(p.device.front(), '/');
    for (const char* pseudo : {"proc", "sysfs", "tmpfs", "devtmpfs", "overlay", "cgroup"}) {
      EXPECT_NE(p.fsType, pseudo);
    }
    EXPECT_TRUE(platform::diskUsage(p.mountPoint));
    // The I/O name is one the disk counters know, so rates can be found for it.
    EXPECT_TRUE(std::any_of(disks->begin(), disks->end(), [&](const auto& d) {
      return d.name == p.ioName;
    })) << p.ioName;
  }
}

TEST(ProcReaders, SnapshotHoldsThisProcess) {
  std::vector<platform::ProcessStat> snap;
  auto skipped = platform::processSnapshot(snap);
  ASSERT_TRUE(skipped) << skipped.error();
  auto count = platform::processCount();
  ASSERT_TRUE(count);
  EXPECT_GT(*count, 0u);
  auto self =
      std::find_if(snap.begin(), snap.end(), [](const auto& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, snap.end());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->name, "unit_tests");
  EXPECT_GT(self->rssBytes, 0u);
  EXPECT_GT(self->createTimeMs, 0);
  EXPECT_LE(self->createTimeMs, nowMs() + 1000);

  auto one = platform::processStat(::getpid());
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->createTimeMs, self->createTimeMs);
  EXPECT_GE(one->cpuSeconds, self->cpuSeconds);
  EXPECT_EQ(platform::processName(::getpid()).value_or(""), "unit_tests");
  auto ids = platform::processIds();
  ASSERT_TRUE(ids);
  EXPECT_NE(std::find(ids->begin(), ids->end(), ::getpid()), ids->end());
}

TEST(ProcReaders, ExistenceOfProcessesThreadsAndEndedPids) {
  EXPECT_EQ(platform::processExists(::getpid()), true);
  EXPECT_EQ(platform::processExists(0), false);
  EXPECT_EQ(platform::processExists(-5), false);

  // A thread id answers under /proc but is not a process.
  std::latch ready(1), done(1);
  pid_t tid = 0;
  std::jthread t([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    ready.count_down();
    done.wait();
  });
  ready.wait();
  EXPECT_EQ(platform::processExists(tid), false);
  done.count_down();

  // A child that has ended and been reaped is gone for every reader.
  Child c({});
  const int pid = c.pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(platform::processExists(pid), true);
  c.reap();
  EXPECT_EQ(platform::processExists(pid), false);
  EXPECT_FALSE(platform::processStat(pid));
  EXPECT_FALSE(platform::processName(pid));
  EXPECT_FALSE(platform::processCmdline(pid));
}

TEST(ProcReaders, HugeCommandLineIsCapped) {
  // About 1.5 MB of arguments, in pieces below the kernel's per-argument limit.
  std::vector<std::string> big(12, std::string(128 * 1024 - 1, 'x'));
  Child c(big);
  ASSERT_GT(c.pid(), 0);
  ASSERT_TRUE(c.waitForExec());
  auto line = platform::processCmdline(c.pid());
  ASSERT_TRUE(line) << line.error();
  EXPECT_LE(line->size(), platform::MAX_CMDLINE_BYTES);
  EXPECT_GE(line->size(), platform::MAX_CMDLINE_BYTES - 1);
  EXPECT_TRUE(line->starts_with("sh -c sleep 30; : child xxx")) << line->substr(0, 40);

  std::vector<platform::ProcessCmdline> all;
  ASSERT_TRUE(platform::processCmdlines(all));
  auto mine = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.pid == c.pid(); });
  ASSERT_NE(mine, all.end());
  EXPECT_EQ(mine->cmdline, *line);
}

TEST(ProcReaders, KillEndsTheProcessAndRefusesGroupIds) {
  EXPECT_FALSE(platform::killProcess(0));
  EXPECT_FALSE(platform::killProcess(-1));
  Child c({});
  ASSERT_GT(c.pid(), 0);
  ASSERT_TRUE(platform::killProcess(c.pid()));
  int status = 0;
  ASSERT_EQ(::waitpid(c.pid(), &status, 0), c.pid());
  c.forget();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

namespace {

std::size_t openDescriptors() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d && ::readdir(d)) ++n;
  if (d) ::closedir(d);
  return n;
}

// Spends `d` of this process's own CPU time (not wall time: on a loaded machine a wall-clock spin
// may get less than the kernel's tick, and the process's CPU counters would not move), giving up
// after 10 seconds.
void burnCpu(std::chrono::milliseconds d) {
  volatile double x = 0;
  const std::clock_t start = std::clock();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::clock() - start < static_cast<std::clock_t>(d.count() * CLOCKS_PER_SEC / 1000) &&
         std::chrono::steady_clock::now() < giveUp) {
    x = x + 1;
  }
}

}  // namespace

// With every handle kept, and with none kept (each process looked up again by PID).
class ProcessSamplerTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ProcessSamplerTest, SecondPassSeesTheSameProcessesLater) {
  Child ends({});
  ASSERT_GT(ends.pid(), 0);
  const std::size_t fdsBefore = openDescriptors();
  platform::ProcessSampler sampler(GetParam());
  std::vector<platform::ProcessStat> a, b;
  ASSERT_TRUE(sampler.first(a));
  auto in = [](const auto& v, int pid) {
    return std::find_if(v.begin(), v.end(), [&](const auto& p) { return p.pid == pid; });
  };
  ASSERT_NE(in(a, ::getpid()), a.end());
  ASSERT_NE(in(a, ends.pid()), a.end());
  const int endedPid = ends.pid();
  ends.reap();
  Child starts({});  // started between the passes: not in the second
  burnCpu(50ms);
  auto ended = sampler.second(b);
  ASSERT_TRUE(ended);
  EXPECT_GE(*ended, 1u);
  EXPECT_EQ(in(b, endedPid), b.end());
  EXPECT_EQ(in(b, starts.pid()), b.end());
  auto selfBefore = in(a, ::getpid());
  auto selfAfter = in(b, ::getpid());
  ASSERT_NE(selfAfter, b.end());
  EXPECT_GT(selfAfter->cpuSeconds, selfBefore->cpuSeconds) << "read afresh, not cached";
  EXPECT_EQ(selfAfter->createTimeMs, selfBefore->createTimeMs);
  EXPECT_EQ(openDescriptors(), fdsBefore) << "handles closed after the second pass";
}

TEST_P(ProcessSamplerTest, ChosenProcessesOnly) {
  Child ends({});
  Child other({});
  ASSERT_GT(ends.pid(), 0);
  ASSERT_GT(other.pid(), 0);
  const std::size_t fdsBefore = openDescriptors();
  platform::ProcessSampler sampler(GetParam());
  std::vector<platform::ProcessStat> a, b;
  // In the order asked; a PID of no process (and an invalid one) left out and counted.
  auto missing = sampler.firstOf({ends.pid(), 0, ::getpid(), 2147483647}, a);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, 2u);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].pid, ends.pid());
  EXPECT_EQ(a[1].pid, ::getpid());
  const int endedPid = ends.pid();
  ends.reap();
  burnCpu(50ms);
  auto ended = sampler.second(b);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, 1u);
  ASSERT_EQ(b.size(), 1u) << "the other child was not chosen";
  EXPECT_EQ(b[0].pid, ::getpid());
  EXPECT_NE(b[0].pid, endedPid);
  EXPECT_GT(b[0].cpuSeconds, a[1].cpuSeconds) << "read afresh, not cached";
  EXPECT_EQ(openDescriptors(), fdsBefore) << "handles closed after the second pass";
  // A second pass without a first one reads nothing.
  ASSERT_TRUE(sampler.second(b));
  EXPECT_TRUE(b.empty());
}

INSTANTIATE_TEST_SUITE_P(Handles, ProcessSamplerTest, ::testing::Values(100000u, 1u));
