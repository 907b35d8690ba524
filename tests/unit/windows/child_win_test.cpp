// Child processes on Windows beyond what every system shares (tests/unit/platform/child_test.cpp):
// cmd.exe's exit codes and console, program paths, batch files, inherited handles.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace platform = agent::platform;
using namespace std::chrono_literals;
using testsupport::TempDir;

namespace {

// Long enough never to be reached by a healthy run, short enough that a hang fails the test.
constexpr auto GENEROUS = 60s;
// A ping that outlives any wait of these tests: once a second to loopback, for ten minutes.
const char* const LONG_PING = "ping -n 600 127.0.0.1";

std::string systemDir() {
  char dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryA(dir, MAX_PATH);
  return std::string(dir, n);
}

std::string cmdExe() {
  return systemDir() + "\\cmd.exe";
}

platform::ChildOptions direct(std::vector<std::string> argv) {
  platform::ChildOptions o;
  o.argv = std::move(argv);
  return o;
}

platform::ChildOptions shell(const std::string& script) {
  return direct({cmdExe(), "/d", "/c", script});
}

std::optional<platform::ChildResult> run(const platform::ChildOptions& options) {
  auto child = platform::Child::start(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return std::nullopt;
  return (*child)->wait(GENEROUS);
}

template <typename Condition>
bool waitUntil(Condition condition) {
  return testsupport::waitUntil(condition, GENEROUS);
}

}  // namespace

struct RunCase {
  const char* name;
  std::string script;
  int exitCode;
  std::string stdoutText;
  std::string stderrText;
};

class WinChildRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(WinChildRun, CapturesOutputsAndExitCode) {
  const auto& c = GetParam();
  auto r = run(shell(c.script));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, c.exitCode);
  EXPECT_FALSE(r->killed);
  EXPECT_EQ(r->stdoutText, c.stdoutText);
  EXPECT_EQ(r->stderrText, c.stderrText);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WinChildRun,
    ::testing::Values(RunCase{"LargeExitCode", "exit 70000", 70000, "", ""},
                      // find reads standard input to its end: an inherited console would hang it.
                      RunCase{"EmptyStdin", "find \"x\"& echo end", 1, "end\r\n", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The agent's environment with added entries and replacements, each name once, names compared
// without case as Windows does.
TEST(WinChild, EnvironmentIsTheAgentsWithExtraEntriesOverriding) {
  ::SetEnvironmentVariableW(L"CHILD_TEST_INHERITED", L"from-agent");
  ::SetEnvironmentVariableW(L"CHILD_TEST_REPLACED", L"from-agent");
  auto options = shell("set CHILD_TEST_");
  options.extraEnv = {"CHILD_TEST_ADDED=first", "child_test_replaced=mine",
                      "CHILD_TEST_ADDED=added=twice"};
  auto r = run(options);
  ::SetEnvironmentVariableW(L"CHILD_TEST_INHERITED", nullptr);
  ::SetEnvironmentVariableW(L"CHILD_TEST_REPLACED", nullptr);
  ASSERT_TRUE(r);
  std::istringstream lines(r->stdoutText);
  std::vector<std::string> ours;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ours.push_back(line);
  }
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"CHILD_TEST_ADDED=added=twice",
                                            "CHILD_TEST_INHERITED=from-agent",
                                            "child_test_replaced=mine"}));
}

// A program given relative to the working directory is found there.
TEST(WinChild, RelativeProgramIsTakenFromTheWorkingDirectory) {
  auto options = direct({"cmd.exe", "/d", "/c", "echo here"});
  options.workingDirectory = systemDir();
  auto r = run(options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdoutText, "here\r\n");
}

struct StartErrorCase {
  const char* name;
  std::vector<std::string> argv;
  std::string workingDirectory;
  std::vector<std::string> extraEnv;
  std::string errorMentions;
};

class WinChildStartError : public ::testing::TestWithParam<StartErrorCase> {};

TEST_P(WinChildStartError, StartFailsWithAReason) {
  const auto& c = GetParam();
  platform::ChildOptions options;
  options.argv = c.argv;
  options.workingDirectory = c.workingDirectory;
  options.extraEnv = c.extraEnv;
  auto child = platform::Child::start(options);
  ASSERT_FALSE(child) << "started as pid " << (*child)->pid();
  EXPECT_NE(child.error().find(c.errorMentions), std::string::npos) << child.error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WinChildStartError,
    ::testing::Values(
        StartErrorCase{
            "ProgramNotFound", {"C:\\no\\such\\program.exe"}, "", {}, "C:\\no\\such\\program.exe"},
        StartErrorCase{"NotExecutable", {"C:\\windows\\win.ini"}, "", {}, "C:\\windows\\win.ini"},
        // Neither the search path nor the system folder is searched: the program is run as given.
        StartErrorCase{
            "BareNameNotSearched", {"cmd.exe", "/c", "echo"}, "C:\\", {}, "cannot run cmd.exe"},
        // Nor is ".exe" added.
        StartErrorCase{"NoExtensionAdded",
                       {"C:\\windows\\system32\\cmd", "/c", "echo"},
                       "",
                       {},
                       "cannot run C:\\windows\\system32\\cmd"},
        StartErrorCase{"MissingWorkingDirectory",
                       {"C:\\windows\\system32\\cmd.exe", "/c", "echo"},
                       "C:\\no\\such\\directory",
                       {},
                       "working directory C:\\no\\such\\directory"},
        StartErrorCase{"WorkingDirectoryIsAFile",
                       {"C:\\windows\\system32\\cmd.exe", "/c", "echo"},
                       "C:\\windows\\win.ini",
                       {},
                       "working directory C:\\windows\\win.ini"},
        // A path without its drive or without its root would be taken against the current
        // drive or folder, where a local user may have planted the program.
        StartErrorCase{"RootWithoutDrive",
                       {"/windows/system32/cmd.exe", "/c", "echo"},
                       "C:\\windows",
                       {},
                       "not a fully qualified path"},
        StartErrorCase{"BashWithoutDrive", {"/bin/bash", "-c", "echo"}, "C:\\", {}, "/bin/bash"},
        StartErrorCase{"DriveWithoutRoot",
                       {"C:cmd.exe", "/c", "echo"},
                       "C:\\windows\\system32",
                       {},
                       "not a fully qualified path"},
        StartErrorCase{"NoProgram", {}, "", {}, "no program"},
        StartErrorCase{"QuoteInProgramName", {"C:\\a\"b.exe"}, "", {}, "quote"},
        StartErrorCase{"EnvironmentEntryWithoutValue",
                       {"C:\\windows\\system32\\cmd.exe", "/c", "echo"},
                       "",
                       {"JUSTANAME"},
                       "JUSTANAME"}),
    [](const auto& p) { return std::string(p.param.name); });

// The system would quietly run a batch file through cmd.exe, which splits the command line by
// its own rules: quoting made for programs would not hold there ("&" would end the command).
TEST(WinChild, BatchFilesAreRefused) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const char* name : {"script.bat", "SCRIPT.CMD"}) {
    SCOPED_TRACE(name);
    dir.write(name, "@echo ran %1\r\n");
    auto child = platform::Child::start(direct({dir.file(name), "x&echo injected"}));
    ASSERT_FALSE(child) << "started as pid " << (*child)->pid();
    EXPECT_NE(child.error().find("cmd.exe"), std::string::npos) << child.error();
  }
}

TEST(WinChild, DestroyingAnEndedChildLetsGoOfIt) {
  auto child = platform::Child::start(shell("exit 0"));
  ASSERT_TRUE(child) << child.error();
  const DWORD pid = static_cast<DWORD>((*child)->pid());
  ASSERT_TRUE((*child)->wait(GENEROUS));
  child->reset();
  // Nothing keeps the ended process in the system's tables (Wine takes some 500 ms to notice).
  EXPECT_TRUE(waitUntil([&] {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h) ::CloseHandle(h);
    return h == nullptr;
  }));
}

// Standard input is NUL, and no handle of the agent reaches the child but the two output pipes,
// even one that is inheritable when the child starts: its pipe sees the end of its writers as
// soon as the test closes its own end, while the child still runs.
TEST(WinChild, InheritsOnlyItsStandardHandles) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  auto child = platform::Child::start(shell(LONG_PING));
  ::CloseHandle(writeEnd);
  ASSERT_TRUE(child) << child.error();
  DWORD avail = 0;
  const bool peeked = ::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr);
  const DWORD err = ::GetLastError();
  ::CloseHandle(readEnd);
  EXPECT_FALSE((*child)->wait(0ms)) << "still running while the pipe is looked at";
  EXPECT_FALSE(peeked) << "the child holds the test's inheritable pipe";
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}
