// Child processes on Linux beyond what every system shares (tests/unit/platform/child_test.cpp):
// signals, process groups and reaping, descriptors, run against /bin/sh and friends.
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
#include "support/child_helper.h"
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

TEST(LinuxChild, EndedBySignalIsReportedAsKilled) {
  auto r = run(shell("kill -TERM $$; echo survived"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(r->stdoutText, "");
}

struct StartErrorCase {
  const char* name;
  std::vector<std::string> argv;
  std::string workingDirectory;
  std::vector<std::string> extraEnv;
  std::string errorMentions;
};

class LinuxChildStartError : public ::testing::TestWithParam<StartErrorCase> {};

TEST_P(LinuxChildStartError, StartFailsWithAReason) {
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
    Cases, LinuxChildStartError,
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

TEST(LinuxChild, DestroyingARunningChildKillsItsGroupAndReapsIt) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto file = dir.path() / "pid";
  auto child = platform::Child::start(shell(background(file, "wait")));
  ASSERT_TRUE(child) << child.error();
  int pid = (*child)->pid();
  Orphan grandchild{testsupport::readPidFile(file)};
  ASSERT_GT(grandchild.pid, 0);
  child->reset();
  EXPECT_TRUE(reaped(pid)) << "leader " << pid << " left unreaped";
  EXPECT_TRUE(waitUntil([&] { return !running(grandchild.pid); }))
      << "grandchild " << grandchild.pid;
}

TEST(LinuxChild, DestroyingAnEndedChildReapsIt) {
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
TEST(LinuxChild, StartsWithEmptySignalMaskAndDefaultDispositions) {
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
TEST(LinuxChild, InheritsOnlyTheStandardDescriptors) {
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
TEST(LinuxChild, AnEndedChildIsReapedAtOnceAndHoldsNoDescriptor) {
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
TEST(LinuxChild, AStreamKeptAtZeroGoesToTheNullDevice) {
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
TEST(LinuxChild, WritingWithoutPausePastTheCapDoesNotKeepTheWaiterBusy) {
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
