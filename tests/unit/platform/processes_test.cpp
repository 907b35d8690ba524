// What every system's process readers do, stated once and run against each build's
// implementation, with tests/child_helper as the other process.
#include "platform/processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.h"
#include "platform/process.h"
#include "support/child_helper.h"
#include "support/wait.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform = agent::platform;
using namespace std::chrono_literals;

namespace {

constexpr auto GENEROUS = 60s;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int selfPid() {
  return platform::processId();
}

// The helper sleeping, with extra arguments it never gets to; ended on scope exit.
class Sleeper {
 public:
  explicit Sleeper(std::vector<std::string> extra = {}) {
    std::vector<std::string> steps{"sleep:600000"};
    steps.insert(steps.end(), extra.begin(), extra.end());
    auto c = platform::Child::start(testsupport::childHelper(steps));
    EXPECT_TRUE(c) << c.error();
    if (c) child_ = std::move(*c);
  }
  int pid() const { return child_ ? child_->pid() : 0; }
  // Ends it and waits for its end; once the object goes its id is free for the system again.
  void end() {
    if (!child_) return;
    (void)child_->kill();
    EXPECT_TRUE(child_->wait(GENEROUS));
  }
  void release() {
    end();
    child_.reset();
  }

 private:
  std::unique_ptr<platform::Child> child_;
};

// Whether this process still holds something of process `pid` (ended or not): a handle to its
// process object on Windows, a descriptor of its /proc entry on Linux.
bool stillHeld(int pid) {
#ifdef _WIN32
  // Wine counts no handles (GetProcessHandleCount gives 0), but an ended process's object lives on
  // while a handle is open.
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h) ::CloseHandle(h);
  return h != nullptr;
#else
  const std::string prefix = "/proc/" + std::to_string(pid) + "/";
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with(prefix)) return true;
  }
  return false;
#endif
}

template <typename V>
auto findPid(V& v, int pid) {
  return std::find_if(v.begin(), v.end(), [&](const auto& p) { return p.pid == pid; });
}

// Spends `d` of this process's own CPU time (on a loaded machine a wall-clock spin may get less
// than a tick, and the counters would not move), giving up after 10 seconds.
void burnCpu(std::chrono::milliseconds d) {
  volatile double x = 0;
  const std::clock_t start = std::clock();
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (std::clock() - start < static_cast<std::clock_t>(d.count() * CLOCKS_PER_SEC / 1000) &&
         std::chrono::steady_clock::now() < giveUp) {
    x = x + 1;
  }
}

}  // namespace

TEST(Processes, SnapshotHoldsThisProcessAndItsChild) {
  const std::int64_t before = nowMs();
  Sleeper child;
  ASSERT_GT(child.pid(), 0);
  std::vector<platform::ProcessStat> snap;
  auto skipped = platform::processSnapshot(snap);
  ASSERT_TRUE(skipped) << skipped.error();

  auto self = findPid(snap, selfPid());
  ASSERT_NE(self, snap.end());
  EXPECT_EQ(self->name, testsupport::testProgramName());
  EXPECT_GT(self->rssBytes, 0u);
  EXPECT_GT(self->createTimeMs, 0);
  EXPECT_LE(self->createTimeMs, before + 1000);

  auto kid = findPid(snap, child.pid());
  ASSERT_NE(kid, snap.end());
  EXPECT_EQ(kid->ppid, selfPid());
  EXPECT_EQ(kid->name, testsupport::childHelperName());
  // The system's start time turned into milliseconds since 1970, end to end.
  EXPECT_GE(kid->createTimeMs, before - 1000);
  EXPECT_LE(kid->createTimeMs, nowMs() + 1000);

  // Looked up on its own, the same process reads the same.
  auto one = platform::processStat(child.pid());
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->ppid, kid->ppid);
  EXPECT_EQ(one->name, kid->name);
  EXPECT_EQ(one->createTimeMs, kid->createTimeMs);
  auto mine = platform::processStat(selfPid());
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(mine->createTimeMs, self->createTimeMs);
  EXPECT_GE(mine->cpuSeconds, self->cpuSeconds);
  EXPECT_EQ(platform::processName(selfPid()).value_or(""), testsupport::testProgramName());
  EXPECT_EQ(platform::processName(child.pid()).value_or(""), kid->name);

  auto ids = platform::processIds();
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_NE(std::find(ids->begin(), ids->end(), child.pid()), ids->end());
  EXPECT_NE(std::find(ids->begin(), ids->end(), selfPid()), ids->end());
  EXPECT_EQ(std::find(ids->begin(), ids->end(), 0), ids->end()) << "0 is no process";
  auto count = platform::processCount();
  ASSERT_TRUE(count) << count.error();
  EXPECT_GE(*count, 2u);
}

TEST(Processes, ExistenceOfProcessesThreadsAndEndedOnes) {
  EXPECT_EQ(platform::processExists(selfPid()), true);
  EXPECT_EQ(platform::processExists(0), false);
  EXPECT_EQ(platform::processExists(-5), false);
  // A thread's id is not a process's (the first thread's is, on Linux: hence another thread).
  std::promise<int> id;
  std::promise<void> done;
  std::jthread thread([&] {
    id.set_value(testsupport::currentThreadId());
    done.get_future().wait();
  });
  const int tid = id.get_future().get();
  EXPECT_EQ(platform::processExists(tid), false) << "thread " << tid;
  done.set_value();

  Sleeper child;
  ASSERT_GT(child.pid(), 0);
  const int pid = child.pid();
  EXPECT_EQ(platform::processExists(pid), true);
  EXPECT_EQ(platform::processRunning(pid), true);
  // Ended: gone for every reader, while the object may still hold it.
  child.end();
  EXPECT_EQ(platform::processExists(pid), false);
  EXPECT_EQ(platform::processRunning(pid), false);
  EXPECT_FALSE(platform::processStat(pid));
  EXPECT_FALSE(platform::processName(pid));
  EXPECT_FALSE(platform::processCmdline(pid));
  child.release();
  EXPECT_EQ(platform::processExists(pid), false);
  EXPECT_FALSE(platform::processStat(pid));
}

// Past the cap the command line is cut, the same through both readers.
TEST(Processes, HugeCommandLineIsCapped) {
  // 30,000 three-byte characters: 90 KB of UTF-8 (30,000 UTF-16 units, inside Windows' limit).
  std::string wide;
  for (int i = 0; i < 30000; ++i) wide += "\xE4\xB8\xAD";
  Sleeper child({wide});
  ASSERT_GT(child.pid(), 0);
  // Until the new program has taken over, the line may still be empty.
  platform::SysResult<std::string> line;
  testsupport::waitUntil(
      [&] { return (line = platform::processCmdline(child.pid())) && !line->empty(); }, GENEROUS);
  ASSERT_TRUE(line) << line.error();
  const std::string head = testsupport::childHelperPath() + " sleep:600000 ";
  ASSERT_TRUE(line->starts_with(head)) << line->substr(0, head.size() + 10);
  EXPECT_LE(line->size(), platform::MAX_CMDLINE_BYTES);
  EXPECT_GE(line->size(), platform::MAX_CMDLINE_BYTES - 2);
#ifdef _WIN32
  // Read as UTF-16 and converted, so cut between characters (Linux hands over the bytes as the
  // process was given them).
  EXPECT_EQ((line->size() - head.size()) % 3, 0u) << "a character was cut in half";
  EXPECT_EQ(line->substr(line->size() - 3), "\xE4\xB8\xAD");
#endif

  std::vector<platform::ProcessCmdline> all;
  auto vanished = platform::processCmdlines(all);
  ASSERT_TRUE(vanished) << vanished.error();
  auto mine = findPid(all, child.pid());
  ASSERT_NE(mine, all.end());
  EXPECT_EQ(mine->cmdline, *line);
}

TEST(Processes, KillEndsTheProcessAndRefusesGroupIds) {
  EXPECT_FALSE(platform::killProcess(0));
  EXPECT_FALSE(platform::killProcess(-1));
  Sleeper child;
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(platform::killProcess(child.pid()));
  child.end();  // the wait returns: it has ended
  EXPECT_FALSE(platform::killProcess(child.pid())) << "already ended";
}

// With every handle kept, and with one kept (the rest looked up again by id).
class ProcessSampler : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ProcessSampler, SecondPassSeesTheSameProcessesLater) {
  Sleeper ends;
  ASSERT_GT(ends.pid(), 0);
  platform::ProcessSampler sampler(GetParam());
  std::vector<platform::ProcessStat> a, b;
  ASSERT_TRUE(sampler.first(a));
  ASSERT_NE(findPid(a, selfPid()), a.end());
  ASSERT_NE(findPid(a, ends.pid()), a.end());
  // Started between the passes, so not in the second; and before `ends` goes, so it cannot be
  // given that id.
  Sleeper starts;
  ASSERT_GT(starts.pid(), 0);
  const int endedPid = ends.pid();
  ends.release();
  burnCpu(100ms);
  auto ended = sampler.second(b);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_GE(*ended, 1u);
  EXPECT_EQ(findPid(b, endedPid), b.end());
  EXPECT_EQ(findPid(b, starts.pid()), b.end());
  auto before = findPid(a, selfPid());
  auto after = findPid(b, selfPid());
  ASSERT_NE(after, b.end());
  EXPECT_GT(after->cpuSeconds, before->cpuSeconds) << "read afresh, not cached";
  EXPECT_EQ(after->createTimeMs, before->createTimeMs);
  EXPECT_EQ(after->name, before->name);
}

// What the sampler keeps of a process between the passes it lets go of after the second pass, or
// when it goes without one.
TEST_P(ProcessSampler, LetsGoOfWhatItKeptAfterTheSecondPassOrAtItsEnd) {
  for (bool secondPass : {true, false}) {
    SCOPED_TRACE(secondPass ? "second pass" : "no second pass");
    Sleeper ends;
    const int pid = ends.pid();
    ASSERT_GT(pid, 0);
    {
      platform::ProcessSampler sampler(GetParam());
      std::vector<platform::ProcessStat> a, b;
      ASSERT_TRUE(sampler.firstOf({pid}, a));
      ASSERT_EQ(a.size(), 1u);
      ends.release();
      if (GetParam() > 1000) {
        EXPECT_TRUE(stillHeld(pid)) << "kept between the passes";
      }
      if (secondPass) {
        ASSERT_TRUE(sampler.second(b));
        EXPECT_TRUE(b.empty());
        EXPECT_TRUE(testsupport::waitUntil([&] { return !stillHeld(pid); }, GENEROUS));
      }
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return !stillHeld(pid); }, GENEROUS));
  }
}

TEST_P(ProcessSampler, ChosenProcessesOnly) {
  Sleeper ends;
  Sleeper other;
  ASSERT_GT(ends.pid(), 0);
  ASSERT_GT(other.pid(), 0);
  platform::ProcessSampler sampler(GetParam());
  std::vector<platform::ProcessStat> a, b;
  // In the order asked; an id of no process (and an invalid one) left out and counted.
  auto missing = sampler.firstOf({ends.pid(), 0, selfPid(), 0x7FFFFFFC}, a);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, 2u);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].pid, ends.pid());
  EXPECT_EQ(a[0].ppid, selfPid());
  EXPECT_EQ(a[0].name, testsupport::childHelperName());
  EXPECT_EQ(a[1].pid, selfPid());
  EXPECT_EQ(a[1].name, testsupport::testProgramName());
  ends.release();
  burnCpu(100ms);
  auto ended = sampler.second(b);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, 1u);
  ASSERT_EQ(b.size(), 1u) << "the other child was not chosen";
  EXPECT_EQ(b[0].pid, selfPid());
  EXPECT_GT(b[0].cpuSeconds, a[1].cpuSeconds) << "read afresh, not cached";
  // A second pass without a first one reads nothing.
  ASSERT_TRUE(sampler.second(b));
  EXPECT_TRUE(b.empty());
}

INSTANTIATE_TEST_SUITE_P(Handles, ProcessSampler, ::testing::Values(100000u, 1u));
