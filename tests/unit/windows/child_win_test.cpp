// Child processes on Windows, run against cmd.exe and the system's ping.
#include <gtest/gtest.h>
#include <windows.h>

// After windows.h: needs its types.
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <set>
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

struct Listed {
  DWORD pid;
  DWORD ppid;
  std::wstring name;
};

std::vector<Listed> processList() {
  std::vector<Listed> out;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    out.push_back({e.th32ProcessID, e.th32ParentProcessID, e.szExeFile});
  }
  ::CloseHandle(snap);
  return out;
}

bool isPing(const Listed& p) {
  return ::lstrcmpiW(p.name.c_str(), L"ping.exe") == 0;
}

// A ping.exe somewhere below `root`; 0 while there is none.
DWORD pingBelow(DWORD root) {
  auto all = processList();
  std::set<DWORD> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (tree.count(p.ppid) && tree.insert(p.pid).second) grew = true;
    }
  }
  for (const auto& p : all) {
    if (p.pid != root && tree.count(p.pid) && isPing(p)) return p.pid;
  }
  return 0;
}

// A process the test watches and, should the code under test have left it running, ends.
class Watched {
 public:
  explicit Watched(DWORD pid)
      : h_(pid ? ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid) : nullptr) {}
  ~Watched() {
    if (!h_) return;
    ::TerminateProcess(h_, 9);
    ::CloseHandle(h_);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  bool valid() const { return h_ != nullptr; }
  bool running() const { return ::WaitForSingleObject(h_, 0) == WAIT_TIMEOUT; }
  bool endsWithin(std::chrono::milliseconds d) const {
    return ::WaitForSingleObject(h_, static_cast<DWORD>(d.count())) == WAIT_OBJECT_0;
  }

 private:
  HANDLE h_;
};

std::string pattern(const std::string& line, std::size_t size) {
  std::string s;
  while (s.size() < size) s += line;
  s.resize(size);
  return s;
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
    ::testing::Values(RunCase{"SeparateStreams", "echo out& echo err>&2", 0, "out\r\n", "err\r\n"},
                      RunCase{"ExitCode", "echo partial& exit 3", 3, "partial\r\n", ""},
                      RunCase{"LargeExitCode", "exit 70000", 70000, "", ""},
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

TEST(WinChild, WorkingDirectoryIsHonoured) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  dir.write("marker", "x");
  auto options = shell("dir /b");
  options.workingDirectory = dir.str();
  auto r = run(options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdoutText, "marker\r\n");
  EXPECT_EQ(r->exitCode, 0);
}

// A program given relative to the working directory is found there.
TEST(WinChild, RelativeProgramIsTakenFromTheWorkingDirectory) {
  auto options = direct({"cmd.exe", "/d", "/c", "echo here"});
  options.workingDirectory = systemDir();
  auto r = run(options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdoutText, "here\r\n");
}

struct CapCase {
  const char* name;
  std::size_t written;  // per stream
  std::size_t cap;
};

class WinChildCap : public ::testing::TestWithParam<CapCase> {};

// A child writing far past the cap on both streams is drained, not blocked, and ends by itself.
TEST_P(WinChildCap, KeepsTheFirstBytesAndDrainsTheRest) {
  const auto& c = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string out = pattern("abcdefgh\n", c.written);
  const std::string err = pattern("ABCDEFG\n", c.written);
  dir.write("out.txt", out);
  dir.write("err.txt", err);
  auto options = shell("type out.txt& type err.txt>&2");
  options.workingDirectory = dir.str();
  options.maxStdoutBytes = c.cap;
  options.maxStderrBytes = c.cap;
  auto r = run(options);
  ASSERT_TRUE(r) << "still running: blocked on a full pipe?";
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_FALSE(r->killed);
  EXPECT_EQ(r->stdoutText, out.substr(0, c.cap));
  EXPECT_EQ(r->stderrText, err.substr(0, c.cap));
}

INSTANTIATE_TEST_SUITE_P(Cases, WinChildCap,
                         // Wine's pipes carry cmd's output at some 200 KB/s: half a megabyte,
                         // eight times what the pipe holds, keeps the run short.
                         ::testing::Values(CapCase{"HalfAMegabyteCappedAtOneKiB", 1 << 19, 1024},
                                           CapCase{"UnderTheCapKeptWhole", 10000, 1 << 20},
                                           CapCase{"CapExactlyReached", 8192, 8192},
                                           CapCase{"NothingKept", 100000, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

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

TEST(WinChild, WaitReturnsEmptyWhileRunningAndKilledAfterKill) {
  auto child =
      platform::Child::start(direct({systemDir() + "\\ping.exe", "-n", "600", "127.0.0.1"}));
  ASSERT_TRUE(child) << child.error();
  auto& c = **child;
  EXPECT_FALSE(c.wait(0ms));
  EXPECT_FALSE(c.wait(50ms));
  ASSERT_TRUE(c.kill()) << "kill of a running child";
  auto r = c.wait(GENEROUS);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->exitCode, -1);
  // Ended: a second kill says so, and waiting again gives the same result.
  EXPECT_FALSE(c.kill());
  auto again = c.wait(0ms);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->killed);
}

// A caller that only looks now and then (zero limit) must still drain the pipes, or a child
// writing more than a pipe holds would never end.
TEST(WinChild, LookingWithoutWaitingStillDrains) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  dir.write("big.txt", pattern("abcdefgh\n", 1 << 18));
  auto options = shell("type big.txt");
  options.workingDirectory = dir.str();
  auto child = platform::Child::start(options);
  ASSERT_TRUE(child) << child.error();
  std::optional<platform::ChildResult> r;
  EXPECT_TRUE(waitUntil([&] { return (r = (*child)->wait(0ms)).has_value(); }));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->stdoutText.size(), 1u << 18);
}

TEST(WinChild, KillFromAnotherThreadEndsAWaitWithoutLimit) {
  auto child = platform::Child::start(shell(LONG_PING));
  ASSERT_TRUE(child) << child.error();
  std::jthread killer([&] { EXPECT_TRUE((*child)->kill()); });
  auto r = (*child)->wait(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
}

TEST(WinChild, TimeLimitThenKillEndsTheWholeTree) {
  // cmd starts cmd, which starts ping: the ping is two levels down.
  auto child = platform::Child::start(shell(std::string("cmd /d /c ") + LONG_PING + " >nul"));
  ASSERT_TRUE(child) << child.error();
  DWORD pid = 0;
  ASSERT_TRUE(waitUntil([&] { return (pid = pingBelow((*child)->pid())) != 0; }));
  Watched grandchild(pid);
  ASSERT_TRUE(grandchild.valid());
  ASSERT_TRUE(grandchild.running());
  EXPECT_FALSE((*child)->wait(100ms)) << "the time limit was not kept";
  ASSERT_TRUE((*child)->kill());
  auto r = (*child)->wait(GENEROUS);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
  EXPECT_TRUE(grandchild.endsWithin(GENEROUS)) << "ping " << pid;
}

TEST(WinChild, DestroyingARunningChildEndsItsTree) {
  auto child = platform::Child::start(shell(std::string(LONG_PING) + " >nul"));
  ASSERT_TRUE(child) << child.error();
  DWORD pid = 0;
  ASSERT_TRUE(waitUntil([&] { return (pid = pingBelow((*child)->pid())) != 0; }));
  Watched grandchild(pid);
  ASSERT_TRUE(grandchild.valid());
  child->reset();
  EXPECT_TRUE(grandchild.endsWithin(GENEROUS)) << "ping " << pid;
}

// The result comes when the child ends, also while a background process it left holds the
// output pipes open, and it holds all the child wrote, the last of which may still sit in the
// pipe then. The background process is not the agent's to end, not even when the object goes.
TEST(WinChild, EndsWithTheChildAndLeavesItsBackgroundAlone) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string text = pattern("abcdefgh\n", 200000);
  dir.write("big.txt", text);
  std::set<DWORD> pingsBefore;
  for (const auto& p : processList()) {
    if (isPing(p)) pingsBefore.insert(p.pid);
  }
  // A background cmd holds both pipes while its ping writes to NUL.
  auto options =
      shell(std::string("start /b cmd /d /c ") + LONG_PING + " ^>nul& type big.txt& echo done");
  options.workingDirectory = dir.str();
  auto child = platform::Child::start(options);
  ASSERT_TRUE(child) << child.error();
  auto r = (*child)->wait(GENEROUS);
  ASSERT_TRUE(r) << "the wait went on with the background process";
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_TRUE(r->stdoutText == text + "done\r\n")
      << r->stdoutText.size() << " bytes, ending " << r->stdoutText.substr(text.size() - 10);
  EXPECT_EQ(r->stderrText, "");
  DWORD pid = 0;
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& p : processList()) {
      if (isPing(p) && !pingsBefore.count(p.pid)) pid = p.pid;
    }
    return pid != 0;
  }));
  Watched background(pid);
  ASSERT_TRUE(background.valid());
  child->reset();
  EXPECT_TRUE(background.running()) << "the background ping was ended";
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
