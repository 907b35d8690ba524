// What every system's Child does, stated once and run against each build's implementation. The
// child is tests/child_helper, which does the same on every system, so only the Child differs.
#include "platform/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/processes.h"
#include "support/child_helper.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform = agent::platform;
using namespace std::chrono_literals;
using testsupport::TempDir;

namespace {

// Long enough never to be reached by a healthy run, short enough that a hang fails the test.
constexpr auto GENEROUS = 60s;

std::optional<platform::ChildResult> run(const platform::ChildOptions& options) {
  auto child = platform::Child::start(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return std::nullopt;
  return (*child)->wait(GENEROUS);
}

bool running(int pid) {
  auto r = platform::processRunning(pid);
  return r && *r;
}

template <typename Condition>
bool waitUntil(Condition condition) {
  return testsupport::waitUntil(condition, GENEROUS);
}

// The background process a test's child started, ended should it be left behind.
struct Orphan {
  int pid = 0;
  ~Orphan() {
    if (pid > 0 && running(pid)) (void)platform::killProcess(pid);
  }
};

void unsetEnv(const char* name) {
#ifdef _WIN32
  ::SetEnvironmentVariableA(name, nullptr);
#else
  ::unsetenv(name);
#endif
}

std::string pattern(const std::string& line, std::size_t size) {
  std::string s;
  while (s.size() < size) s += line;
  s.resize(size);
  return s;
}

}  // namespace

struct ChildRunCase {
  const char* name;
  std::vector<std::string> steps;
  int exitCode;
  std::string stdoutText;
  std::string stderrText;
};

class ChildRun : public ::testing::TestWithParam<ChildRunCase> {};

TEST_P(ChildRun, CapturesOutputsAndExitCode) {
  const auto& c = GetParam();
  auto r = run(testsupport::childHelper(c.steps));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, c.exitCode);
  EXPECT_FALSE(r->killed);
  EXPECT_EQ(r->stdoutText, c.stdoutText);
  EXPECT_EQ(r->stderrText, c.stderrText);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildRun,
    ::testing::Values(ChildRunCase{"SeparateStreams",
                                   {"out:out\\n", "err:err\\n", "out:a\\0b"},
                                   0,
                                   std::string("out\na\0b", 7),
                                   "err\n"},
                      ChildRunCase{"ExitCode", {"out:partial\\n", "exit:3"}, 3, "partial\n", ""},
                      // An inherited terminal or console would keep this reading.
                      ChildRunCase{"EmptyStdin", {"stdin", "out:end\\n"}, 0, "stdin 0\nend\n", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The agent's environment, with added entries and replacements, each name once (the helper shows
// a duplicate).
TEST(Child, EnvironmentIsTheAgentsWithExtraEntriesOverriding) {
  platform::setEnv("CHILD_TEST_INHERITED", "from-agent");
  platform::setEnv("CHILD_TEST_REPLACED", "from-agent");
  auto options = testsupport::childHelper({"env:CHILD_TEST_", "env:PATH="});
  options.extraEnv = {"CHILD_TEST_ADDED=first", "CHILD_TEST_REPLACED=mine",
                      "CHILD_TEST_ADDED=added=twice"};
  auto r = run(options);
  unsetEnv("CHILD_TEST_INHERITED");
  unsetEnv("CHILD_TEST_REPLACED");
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
  EXPECT_EQ(path, platform::getEnv("PATH").has_value());
}

TEST(Child, WorkingDirectoryIsHonoured) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  dir.write("marker", "x");
  auto options = testsupport::childHelper({"list"});
  options.workingDirectory = dir.str();
  auto r = run(options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdoutText, "marker\n");
  EXPECT_EQ(r->exitCode, 0);
}

struct ChildCapCase {
  const char* name;
  std::size_t written;  // per stream
  std::size_t cap;
};

class ChildCap : public ::testing::TestWithParam<ChildCapCase> {};

// A child writing far past the cap on both streams is drained, not blocked, and ends by itself.
TEST_P(ChildCap, KeepsTheFirstBytesAndDrainsTheRest) {
  const auto& c = GetParam();
  const auto n = std::to_string(c.written);
  auto options =
      testsupport::childHelper({"fill-out:" + n + ":abcdefgh", "fill-err:" + n + ":ABCDEFG"});
  options.maxStdoutBytes = c.cap;
  options.maxStderrBytes = c.cap;
  auto r = run(options);
  ASSERT_TRUE(r) << "still running: blocked on a full pipe?";
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_FALSE(r->killed);
  EXPECT_EQ(r->stdoutText, pattern("abcdefgh\n", c.written).substr(0, c.cap));
  EXPECT_EQ(r->stderrText, pattern("ABCDEFG\n", c.written).substr(0, c.cap));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildCap,
                         // A megabyte is sixteen times what a pipe holds.
                         ::testing::Values(ChildCapCase{"OneMegabyteCappedAtOneKiB", 1 << 20, 1024},
                                           ChildCapCase{"UnderTheCapKeptWhole", 10000, 1 << 20},
                                           ChildCapCase{"CapExactlyReached", 8192, 8192},
                                           ChildCapCase{"NothingKept", 100000, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Child, WaitReturnsEmptyWhileRunningAndKilledAfterKill) {
  auto child = platform::Child::start(testsupport::childHelper({"sleep:600000"}));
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
  auto child = platform::Child::start(testsupport::childHelper({"fill-out:1048576:abcdefgh"}));
  ASSERT_TRUE(child) << child.error();
  std::optional<platform::ChildResult> r;
  EXPECT_TRUE(waitUntil([&] { return (r = (*child)->wait(0ms)).has_value(); }));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->stdoutText.size(), 1048576u);
}

TEST(Child, KillFromAnotherThreadEndsAWaitWithoutLimit) {
  auto child = platform::Child::start(testsupport::childHelper({"sleep:600000"}));
  ASSERT_TRUE(child) << child.error();
  std::jthread killer([&] { EXPECT_TRUE((*child)->kill()); });
  auto r = (*child)->wait(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
}

// What the child started goes with it: a task's kill leaves nothing of the task running.
TEST(Child, KillEndsWhatTheChildStarted) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto child = platform::Child::start(
      testsupport::childHelper({"spawn:" + dir.file("pid"), "sleep:600000"}));
  ASSERT_TRUE(child) << child.error();
  Orphan grandchild{testsupport::readPidFile(dir.path() / "pid")};
  ASSERT_GT(grandchild.pid, 0);
  ASSERT_TRUE(running(grandchild.pid));
  EXPECT_FALSE((*child)->wait(100ms)) << "the time limit was not kept";
  ASSERT_TRUE((*child)->kill());
  auto r = (*child)->wait(GENEROUS);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
  EXPECT_TRUE(waitUntil([&] { return !running(grandchild.pid); }))
      << "grandchild " << grandchild.pid;
}

TEST(Child, DestroyingARunningChildEndsItAndWhatItStarted) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto child = platform::Child::start(
      testsupport::childHelper({"spawn:" + dir.file("pid"), "sleep:600000"}));
  ASSERT_TRUE(child) << child.error();
  const int pid = (*child)->pid();
  Orphan grandchild{testsupport::readPidFile(dir.path() / "pid")};
  ASSERT_GT(grandchild.pid, 0);
  child->reset();
  EXPECT_TRUE(waitUntil([&] { return !running(pid); })) << "child " << pid;
  EXPECT_TRUE(waitUntil([&] { return !running(grandchild.pid); }))
      << "grandchild " << grandchild.pid;
}

// The result comes when the child ends, also while a background process it left holds the output
// pipes open, and it holds all the child wrote. The background process is not the agent's to
// end, not even when the object goes.
TEST(Child, EndsWithTheChildAndLeavesItsBackgroundAlone) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto child = platform::Child::start(testsupport::childHelper(
      {"spawn:" + dir.file("pid"), "fill-out:200000:abcdefgh", "out:done\\n"}));
  ASSERT_TRUE(child) << child.error();
  Orphan background{testsupport::readPidFile(dir.path() / "pid")};
  ASSERT_GT(background.pid, 0);
  auto r = (*child)->wait(GENEROUS);
  ASSERT_TRUE(r) << "the wait went on with the background process";
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_TRUE(r->stdoutText == pattern("abcdefgh\n", 200000) + "done\n")
      << r->stdoutText.size() << " bytes";
  child->reset();
  EXPECT_TRUE(running(background.pid)) << "the background process was ended";
}
