// The Windows process readers beyond what every system shares
// (tests/unit/platform/processes_test.cpp): PID rules and the command line through the process
// environment block or the system query.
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

int selfPid() {
  return static_cast<int>(::GetCurrentProcessId());
}

std::wstring systemDir() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return std::wstring(dir, n);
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

template <typename V>
auto findPid(V& v, int pid) {
  return std::find_if(v.begin(), v.end(), [&](const auto& p) { return p.pid == pid; });
}

}  // namespace

// The system ignores a PID's two low bits when it looks one up: those ids are no process.
TEST(WinProcesses, IdsDifferingInTheLowBitsAreNoProcess) {
  EXPECT_EQ(platform::processExists(selfPid()), true);
  EXPECT_EQ(platform::processExists(selfPid() + 1), false);
  EXPECT_FALSE(platform::processStat(selfPid() + 2));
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
