// The process readers against the running system (Wine or Windows).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "platform/windows/process_cmdline.h"
#include "platform/windows/wide.h"
#include "support/wait.h"

namespace platform = agent::platform;
namespace win = agent::platform::windows;
using namespace std::chrono_literals;

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int selfPid() {
  return static_cast<int>(::GetCurrentProcessId());
}

std::wstring systemDir() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return std::wstring(dir, n);
}

// This test program's file name, as the process list shows it.
std::string selfName() {
  wchar_t path[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring_view p(path, n);
  return win::toUtf8(p.substr(p.find_last_of(L'\\') + 1));
}

bool sameText(std::string a, std::string b) {
  auto lower = [](std::string& s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  lower(a);
  lower(b);
  return a == b;
}

// The system's ping, started suspended: it never runs, so it never ends by itself and its
// arguments need to mean nothing to it. Ended on scope exit.
class TestProcess {
 public:
  explicit TestProcess(const std::wstring& extraArgs = L"") {
    cmdline_ = L"ping.exe -n 600 127.0.0.1" + extraArgs;
    const std::wstring program = systemDir() + L"\\ping.exe";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring line = cmdline_;
    if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                         CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      process_ = pi.hProcess;
      thread_ = pi.hThread;
      pid_ = static_cast<int>(pi.dwProcessId);
    } else {
      error_ = ::GetLastError();
    }
  }
  ~TestProcess() { release(); }
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  int pid() const { return pid_; }
  DWORD error() const { return error_; }
  HANDLE handle() const { return process_; }
  const std::wstring& cmdline() const { return cmdline_; }
  // Ends it; the handle stays open, so the ended process is still there to be looked at.
  void end() {
    if (process_ && ::TerminateProcess(process_, 9)) ::WaitForSingleObject(process_, 10000);
  }
  // Ends it and lets go of it: its PID is free again.
  void release() {
    end();
    if (thread_) ::CloseHandle(thread_);
    if (process_) ::CloseHandle(process_);
    process_ = thread_ = nullptr;
  }

 private:
  std::wstring cmdline_;
  HANDLE process_ = nullptr;
  HANDLE thread_ = nullptr;
  int pid_ = 0;
  DWORD error_ = 0;
};

// True when nothing holds the process object of `pid` any more.
bool released(int pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h) ::CloseHandle(h);
  return h == nullptr;
}

// Wine lets go of an ended process some 500 ms after its last handle is closed; Windows at once.
bool releasedSoon(int pid) {
  return testsupport::waitUntil([&] { return released(pid); }, 10s);
}

void burnCpu(std::chrono::milliseconds d) {
  volatile double x = 0;
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) x = x + 1;
}

template <typename V>
auto findPid(V& v, int pid) {
  return std::find_if(v.begin(), v.end(), [&](const auto& p) { return p.pid == pid; });
}

}  // namespace

TEST(WinProcesses, SnapshotHoldsThisProcessAndItsChild) {
  const std::int64_t before = nowMs();
  TestProcess child;
  ASSERT_GT(child.pid(), 0) << "CreateProcessW: " << child.error();
  std::vector<platform::ProcessStat> snap;
  auto skipped = platform::processSnapshot(snap);
  ASSERT_TRUE(skipped) << skipped.error();

  auto self = findPid(snap, selfPid());
  ASSERT_NE(self, snap.end());
  EXPECT_EQ(self->name, selfName());
  EXPECT_GT(self->rssBytes, 0u);
  EXPECT_GT(self->createTimeMs, 0);
  EXPECT_LE(self->createTimeMs, before + 1000);

  auto kid = findPid(snap, child.pid());
  ASSERT_NE(kid, snap.end());
  EXPECT_EQ(kid->ppid, selfPid());
  EXPECT_TRUE(sameText(kid->name, "ping.exe")) << kid->name;
  // The FILETIME moment turned into milliseconds since 1970, end to end.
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
  EXPECT_EQ(mine->ppid, self->ppid);
  EXPECT_EQ(platform::processName(selfPid()).value_or(""), selfName());
  EXPECT_EQ(platform::processName(child.pid()).value_or(""), kid->name);

  auto ids = platform::processIds();
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_NE(std::find(ids->begin(), ids->end(), child.pid()), ids->end());
  EXPECT_EQ(std::find(ids->begin(), ids->end(), 0), ids->end()) << "the idle process is no PID";
  auto count = platform::processCount();
  ASSERT_TRUE(count) << count.error();
  EXPECT_GE(*count, 2u);
}

TEST(WinProcesses, ExistenceOfProcessesThreadsAndEndedOnes) {
  EXPECT_EQ(platform::processExists(selfPid()), true);
  EXPECT_EQ(platform::processExists(0), false);
  EXPECT_EQ(platform::processExists(-5), false);
  EXPECT_EQ(platform::processExists(static_cast<int>(::GetCurrentThreadId())), false);
  // The system ignores a PID's two low bits when it looks one up.
  EXPECT_EQ(platform::processExists(selfPid() + 1), false);
  EXPECT_FALSE(platform::processStat(selfPid() + 2));

  TestProcess child;
  ASSERT_GT(child.pid(), 0) << "CreateProcessW: " << child.error();
  EXPECT_EQ(platform::processExists(child.pid()), true);
  // Ended, though our handle keeps it in the system's tables.
  child.end();
  EXPECT_EQ(platform::processExists(child.pid()), false);
  EXPECT_FALSE(platform::processStat(child.pid()));
  EXPECT_FALSE(platform::processName(child.pid()));
  EXPECT_FALSE(platform::processCmdline(child.pid()));
  const int pid = child.pid();
  child.release();
  EXPECT_EQ(platform::processExists(pid), false);
  EXPECT_FALSE(platform::processStat(pid));
}

TEST(WinProcesses, CommandLineOfAnotherProcess) {
  TestProcess child(L" \"a b\" \u00E9\u4E2D");
  ASSERT_GT(child.pid(), 0) << "CreateProcessW: " << child.error();
  const std::string expected = win::toUtf8(child.cmdline());
  auto line = platform::processCmdline(child.pid());
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, expected);

  // Through the process environment block: the way every version has.
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE,
                           static_cast<DWORD>(child.pid()));
  ASSERT_NE(h, nullptr);
  auto peb = win::commandLineFromPeb(h);
  ::CloseHandle(h);
  ASSERT_TRUE(peb) << peb.error();
  EXPECT_EQ(*peb, child.cmdline());

  std::vector<platform::ProcessCmdline> all;
  auto vanished = platform::processCmdlines(all);
  ASSERT_TRUE(vanished) << vanished.error();
  auto mine = findPid(all, child.pid());
  ASSERT_NE(mine, all.end());
  EXPECT_EQ(mine->cmdline, expected);
}

// The system's own query, which needs fewer rights; Wine 8 does not know it.
TEST(WinProcesses, CommandLineThroughTheSystemQuery) {
  TestProcess child(L" x");
  ASSERT_GT(child.pid(), 0) << "CreateProcessW: " << child.error();
  HANDLE h =
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child.pid()));
  ASSERT_NE(h, nullptr);
  auto line = win::commandLineByQuery(h);
  ::CloseHandle(h);
  if (!line && line.error() == win::QUERY_UNSUPPORTED) {
    GTEST_SKIP() << "ProcessCommandLineInformation is not supported here";
  }
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, child.cmdline());
}

TEST(WinProcesses, HugeCommandLineIsCappedOnACharacterBoundary) {
  // 30000 three-byte characters: about 90 KB of UTF-8 from a line of 30000 UTF-16 units.
  TestProcess child(L" " + std::wstring(30000, L'\u4E2D'));
  ASSERT_GT(child.pid(), 0) << "CreateProcessW: " << child.error();
  auto line = platform::processCmdline(child.pid());
  ASSERT_TRUE(line) << line.error();
  const std::string head = "ping.exe -n 600 127.0.0.1 ";
  ASSERT_TRUE(line->starts_with(head)) << line->substr(0, 40);
  EXPECT_LE(line->size(), platform::MAX_CMDLINE_BYTES);
  EXPECT_GE(line->size(), platform::MAX_CMDLINE_BYTES - 2);
  EXPECT_EQ((line->size() - head.size()) % 3, 0u) << "a character was cut in half";
  EXPECT_EQ(line->substr(line->size() - 3), "\xE4\xB8\xAD");
}

TEST(WinProcesses, KillEndsTheProcessAndRefusesGroupIds) {
  EXPECT_FALSE(platform::killProcess(0));
  EXPECT_FALSE(platform::killProcess(-1));
  TestProcess child;
  ASSERT_GT(child.pid(), 0) << "CreateProcessW: " << child.error();
  ASSERT_TRUE(platform::killProcess(child.pid()));
  ASSERT_EQ(::WaitForSingleObject(child.handle(), 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(child.handle(), &code));
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(platform::killProcess(child.pid())) << "already ended";
}

// With every handle kept, and with one kept (the rest looked up again by PID).
class WinProcessSampler : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WinProcessSampler, SecondPassSeesTheSameProcessesLater) {
  TestProcess ends;
  ASSERT_GT(ends.pid(), 0) << "CreateProcessW: " << ends.error();
  platform::ProcessSampler sampler(GetParam());
  std::vector<platform::ProcessStat> a, b;
  ASSERT_TRUE(sampler.first(a));
  ASSERT_NE(findPid(a, selfPid()), a.end());
  ASSERT_NE(findPid(a, ends.pid()), a.end());
  // Started between the passes, so not in the second; and before `ends` goes, so it cannot
  // be given that PID.
  TestProcess starts;
  ASSERT_GT(starts.pid(), 0) << "CreateProcessW: " << starts.error();
  const int endedPid = ends.pid();
  ends.release();
  if (GetParam() > 1000) {
    EXPECT_FALSE(released(endedPid)) << "the sampler's handle holds the PID until second()";
  }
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
  EXPECT_TRUE(releasedSoon(endedPid)) << "handles closed after the second pass: " << endedPid;
}

TEST_P(WinProcessSampler, ChosenProcessesOnly) {
  TestProcess ends;
  TestProcess other;
  ASSERT_GT(ends.pid(), 0) << "CreateProcessW: " << ends.error();
  ASSERT_GT(other.pid(), 0) << "CreateProcessW: " << other.error();
  platform::ProcessSampler sampler(GetParam());
  std::vector<platform::ProcessStat> a, b;
  // In the order asked; a PID of no process (and an invalid one) left out and counted.
  auto missing = sampler.firstOf({ends.pid(), 0, selfPid(), 0x7FFFFFFC}, a);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, 2u);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].pid, ends.pid());
  EXPECT_EQ(a[0].ppid, selfPid());
  EXPECT_TRUE(sameText(a[0].name, "ping.exe")) << a[0].name;
  EXPECT_EQ(a[1].pid, selfPid());
  EXPECT_EQ(a[1].name, selfName());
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

INSTANTIATE_TEST_SUITE_P(Handles, WinProcessSampler, ::testing::Values(100000u, 1u));
