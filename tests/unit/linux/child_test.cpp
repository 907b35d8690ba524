// Child processes on Linux, run against /bin/sh and friends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "platform/child.h"

namespace platform = agent::platform;
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Long enough never to be reached by a healthy run, short enough that a hang fails the test.
constexpr auto GENEROUS = 60s;

using testsupport::TempDir;

platform::ChildOptions direct(std::vector<std::string> argv) {
  platform::ChildOptions o;
  o.argv = std::move(argv);
  return o;
}

platform::ChildOptions shell(const std::string& script) {
  return direct({"/bin/sh", "-c", script});
}

std::optional<platform::ChildResult> run(const platform::ChildOptions& options) {
  auto child = platform::Child::start(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return std::nullopt;
  return (*child)->wait(GENEROUS);
}

// Alive and not a zombie: a killed orphan may stay a zombie until init gets to it.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

template <typename Condition>
bool waitUntil(Condition condition) {
  return testsupport::waitUntil(condition, GENEROUS);
}

// The PID a script wrote to `file` once the file holds a whole line; 0 when it never did.
int readPid(const fs::path& file) {
  int pid = 0;
  waitUntil([&] {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line) || in.eof()) return false;
    pid = std::atoi(line.c_str());
    return pid > 0;
  });
  return pid;
}

// A script that starts a background sleep outliving any wait of these tests, writes its PID to
// `file`, and goes on with `then`.
std::string background(const fs::path& file, const std::string& then) {
  return "sleep 600 & echo $! > '" + file.string() + "'; " + then;
}

// Ends the background process a test's child started, should it be left behind.
struct Orphan {
  int pid = 0;
  ~Orphan() {
    if (pid > 0 && running(pid)) ::kill(pid, SIGKILL);
  }
};

// True when the caller's own child `pid` has been reaped already (no zombie left of it).
bool reaped(int pid) {
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace

struct RunCase {
  const char* name;
  std::string script;
  int exitCode;
  std::string stdoutText;
  std::string stderrText;
};

class ChildRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ChildRun, CapturesOutputsAndExitCode) {
  const auto& c = GetParam();
  auto r = run(shell(c.script));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, c.exitCode);
  EXPECT_FALSE(r->killed);
  EXPECT_EQ(r->stdoutText, c.stdoutText);
  EXPECT_EQ(r->stderrText, c.stderrText);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildRun,
    ::testing::Values(RunCase{"SeparateStreams", "echo out; echo err >&2; printf 'a\\0b'", 0,
                              std::string("out\na\0b", 7), "err\n"},
                      RunCase{"ExitCode", "echo partial; exit 3", 3, "partial\n", ""},
                      RunCase{"EmptyStdin", "cat; echo end", 0, "end\n", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The agent's environment, with added entries and replacements, each name once: read by env
// itself, since a shell would hide a duplicate.
TEST(Child, EnvironmentIsTheAgentsWithExtraEntriesOverriding) {
  ::setenv("CHILD_TEST_INHERITED", "from-agent", 1);
  ::setenv("CHILD_TEST_REPLACED", "from-agent", 1);
  auto options = direct({"/usr/bin/env"});
  options.extraEnv = {"CHILD_TEST_ADDED=first", "CHILD_TEST_REPLACED=mine",
                      "CHILD_TEST_ADDED=added=twice"};
  auto r = run(options);
  ::unsetenv("CHILD_TEST_INHERITED");
  ::unsetenv("CHILD_TEST_REPLACED");
  ASSERT_TRUE(r);
  std::istringstream lines(r->stdoutText);
  std::vector<std::string> ours;
  bool path = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("CHILD_TEST_")) ours.push_back(line);
    path = path || line.starts_with("PATH=");
  }
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"CHILD_TEST_ADDED=added=twice",
                                            "CHILD_TEST_INHERITED=from-agent",
                                            "CHILD_TEST_REPLACED=mine"}));
  EXPECT_EQ(path, ::getenv("PATH") != nullptr);
}

TEST(Child, EndedBySignalIsReportedAsKilled) {
  auto r = run(shell("kill -TERM $$; echo survived"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(r->stdoutText, "");
}

TEST(Child, WorkingDirectoryIsHonoured) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto options = shell("pwd -P; ls");
  options.workingDirectory = dir.path().string();
  std::ofstream(dir.path() / "marker").put('x');
  auto r = run(options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdoutText, fs::canonical(dir.path()).string() + "\nmarker\n");
  EXPECT_EQ(r->exitCode, 0);
}

struct CapCase {
  const char* name;
  std::size_t written;  // per stream
  std::size_t cap;
};

class ChildCap : public ::testing::TestWithParam<CapCase> {};

// A child writing far past the cap on both streams is drained, not blocked, and ends by itself.
TEST_P(ChildCap, KeepsTheFirstBytesAndDrainsTheRest) {
  const auto& c = GetParam();
  auto n = std::to_string(c.written);
  auto options = shell("yes abcdefgh | head -c " + n + "; yes ABCDEFG | head -c " + n + " >&2");
  options.maxStdoutBytes = c.cap;
  options.maxStderrBytes = c.cap;
  auto r = run(options);
  ASSERT_TRUE(r) << "still running: blocked on a full pipe?";
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_FALSE(r->killed);
  auto expected = [&](const std::string& line) {
    std::string s;
    while (s.size() < c.written) s += line;
    s.resize(c.written);
    return s.substr(0, c.cap);
  };
  EXPECT_EQ(r->stdoutText, expected("abcdefgh\n"));
  EXPECT_EQ(r->stderrText, expected("ABCDEFG\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildCap,
                         ::testing::Values(CapCase{"FiveMegabytesCappedAtOneKiB", 5 << 20, 1024},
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

class ChildStartError : public ::testing::TestWithParam<StartErrorCase> {};

TEST_P(ChildStartError, StartFailsWithAReason) {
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
    Cases, ChildStartError,
    ::testing::Values(
        StartErrorCase{"ProgramNotFound", {"/no/such/program"}, "", {}, "/no/such/program"},
        StartErrorCase{"NotExecutable", {"/etc/passwd"}, "", {}, "/etc/passwd"},
        // Not searched in PATH: the program is run as given.
        StartErrorCase{"BareNameNotSearched", {"sh", "-c", "true"}, "/", {}, "cannot run sh"},
        StartErrorCase{"MissingWorkingDirectory",
                       {"/bin/sh", "-c", "true"},
                       "/no/such/directory",
                       {},
                       "working directory /no/such/directory"},
        StartErrorCase{"WorkingDirectoryIsAFile",
                       {"/bin/sh", "-c", "true"},
                       "/etc/passwd",
                       {},
                       "working directory /etc/passwd"},
        StartErrorCase{"NoProgram", {}, "", {}, "no program"},
        StartErrorCase{"EnvironmentEntryWithoutValue",
                       {"/bin/sh", "-c", "true"},
                       "",
                       {"JUSTANAME"},
                       "JUSTANAME"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Child, WaitReturnsEmptyWhileRunningAndKilledAfterKill) {
  auto child = platform::Child::start(direct({"/bin/sleep", "30"}));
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
TEST(Child, LookingWithoutWaitingStillDrains) {
  auto child = platform::Child::start(shell("yes abcdefgh | head -c 1048576"));
  ASSERT_TRUE(child) << child.error();
  std::optional<platform::ChildResult> r;
  EXPECT_TRUE(waitUntil([&] { return (r = (*child)->wait(0ms)).has_value(); }));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->stdoutText.size(), 1048576u);
}

TEST(Child, KillFromAnotherThreadEndsAWaitWithoutLimit) {
  auto child = platform::Child::start(direct({"/bin/sleep", "30"}));
  ASSERT_TRUE(child) << child.error();
  std::jthread killer([&] { EXPECT_TRUE((*child)->kill()); });
  auto r = (*child)->wait(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
}

TEST(Child, KillEndsTheWholeGroup) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto file = dir.path() / "pid";
  auto child = platform::Child::start(shell(background(file, "wait")));
  ASSERT_TRUE(child) << child.error();
  Orphan grandchild{readPid(file)};
  ASSERT_GT(grandchild.pid, 0);
  ASSERT_TRUE(running(grandchild.pid));
  ASSERT_TRUE((*child)->kill());
  auto r = (*child)->wait(GENEROUS);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
  EXPECT_TRUE(waitUntil([&] { return !running(grandchild.pid); }))
      << "grandchild " << grandchild.pid;
}

TEST(Child, DestroyingARunningChildKillsItsGroupAndReapsIt) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto file = dir.path() / "pid";
  auto child = platform::Child::start(shell(background(file, "wait")));
  ASSERT_TRUE(child) << child.error();
  int pid = (*child)->pid();
  Orphan grandchild{readPid(file)};
  ASSERT_GT(grandchild.pid, 0);
  child->reset();
  EXPECT_TRUE(reaped(pid)) << "leader " << pid << " left unreaped";
  EXPECT_TRUE(waitUntil([&] { return !running(grandchild.pid); }))
      << "grandchild " << grandchild.pid;
}

// The result comes when the child ends, also while a background process it left holds the output
// pipes open; that process is not the agent's to end.
TEST(Child, EndsWithTheChildAndLeavesItsBackgroundAlone) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto file = dir.path() / "pid";
  auto child = platform::Child::start(shell(background(file, "echo done")));
  ASSERT_TRUE(child) << child.error();
  int pid = (*child)->pid();
  Orphan grandchild{readPid(file)};
  ASSERT_GT(grandchild.pid, 0);
  auto r = (*child)->wait(GENEROUS);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->stdoutText, "done\n");
  child->reset();
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(running(grandchild.pid));
}

TEST(Child, DestroyingAnEndedChildReapsIt) {
  auto child = platform::Child::start(shell("exit 0"));
  ASSERT_TRUE(child) << child.error();
  int pid = (*child)->pid();
  // Not waited for through the object: the destructor alone must reap it.
  ASSERT_TRUE(waitUntil([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  }));
  child->reset();
  EXPECT_TRUE(reaped(pid));
}

// The agent blocks its signals in every thread and may ignore some; a child must start clean.
TEST(Child, StartsWithEmptySignalMaskAndDefaultDispositions) {
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {};
  struct sigaction oldPipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);

  auto r = run(direct({"/bin/cat", "/proc/self/status"}));

  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r);
  auto field = [&](const std::string& name) -> std::uint64_t {
    auto at = r->stdoutText.find("\n" + name + ":\t");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(r->stdoutText.substr(at + name.size() + 3, 16), nullptr, 16);
  };
  EXPECT_EQ(field("SigBlk"), 0u) << r->stdoutText;
  // Signals 1 to 31 only: glibc's spawn leaves its two internal real-time signals (32, 33)
  // ignored, out of reach of any glibc program.
  EXPECT_EQ(field("SigIgn") & 0x7fffffffull, 0u) << r->stdoutText;
}

// Standard input is /dev/null, and no descriptor of the agent reaches the child, even one opened
// without close-on-exec. Looked at from here: a shell would show descriptors of its own.
TEST(Child, InheritsOnlyTheStandardDescriptors) {
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto child = platform::Child::start(direct({"/bin/sleep", "30"}));
  ::close(leaky);
  ASSERT_TRUE(child) << child.error();
  // The program may still hold files of its own start-up open for a moment (its locale), so the
  // descriptors are read until only three are left; an inherited one would never go.
  auto dir = fs::path("/proc") / std::to_string((*child)->pid()) / "fd";
  std::map<std::string, std::string> fds;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    fds.clear();
    for (const auto& e : fs::directory_iterator(dir)) {
      std::error_code ec;
      auto target = fs::read_symlink(e.path(), ec);
      if (!ec) fds[e.path().filename().string()] = target.string();
    }
    if (fds.size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_TRUE(fds["1"].starts_with("pipe:")) << fds["1"];
  EXPECT_TRUE(fds["2"].starts_with("pipe:")) << fds["2"];
  EXPECT_NE(fds["1"], fds["2"]);
}

namespace {

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// Seen ended is reaped at once: no zombie and no descriptor is held while the object lives on
// (a task keeps ten of them per schedule), and a later kill sends nothing.
TEST(Child, AnEndedChildIsReapedAtOnceAndHoldsNoDescriptor) {
  const std::size_t before = openDescriptors();
  auto child = platform::Child::start(shell("echo out; exit 3"));
  ASSERT_TRUE(child) << child.error();
  const int pid = (*child)->pid();
  auto r = (*child)->wait(GENEROUS);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->stdoutText, "out\n");
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "left a zombie";
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_FALSE((*child)->kill());
  auto again = (*child)->wait(0ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exitCode, 3);
}

// A stream kept at 0 bytes is the null device: there is no pipe to read.
TEST(Child, AStreamKeptAtZeroGoesToTheNullDevice) {
  auto options = shell("readlink /proc/self/fd/2; readlink /proc/self/fd/1 >&2");
  options.maxStderrBytes = 0;
  auto r = run(options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdoutText, "/dev/null\n");
  EXPECT_EQ(r->stderrText, "");

  options.maxStderrBytes = 1024;
  options.maxStdoutBytes = 0;
  options.argv = {"/bin/sh", "-c", "exec 3>&1; readlink /proc/self/fd/3 >&2"};
  r = run(options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdoutText, "");
  EXPECT_EQ(r->stderrText, "/dev/null\n");
}

// A child writing without pause past its cap is read at a bounded pace: the waiting thread
// spends a small share of the wait on it, where reading flat out takes all of it.
TEST(Child, WritingWithoutPausePastTheCapDoesNotKeepTheWaiterBusy) {
  auto options = direct({"/usr/bin/yes"});
  options.maxStdoutBytes = 1024;
  auto child = platform::Child::start(options);
  ASSERT_TRUE(child) << child.error();
  const double before = threadCpuSeconds();
  EXPECT_FALSE((*child)->wait(2s));
  const double spent = threadCpuSeconds() - before;
  EXPECT_LT(spent, 0.4) << "CPU seconds spent reading during a 2 s wait";
  ASSERT_TRUE((*child)->kill());
  auto r = (*child)->wait(GENEROUS);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdoutText.size(), 1024u);
}
