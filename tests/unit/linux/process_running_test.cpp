// Whether a lock owner still runs, and signals to one process, against real child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.h"
#include "platform/processes.h"
#include "support/wait.h"

namespace platform = agent::platform;
using namespace std::chrono_literals;

namespace {

// Long enough never to be reached by a healthy run, short enough that a hang fails the test.
constexpr auto GENEROUS = 60s;

std::unique_ptr<platform::Child> start(std::vector<std::string> argv) {
  platform::ChildOptions o;
  o.argv = std::move(argv);
  auto child = platform::Child::start(o);
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : nullptr;
}

// The answer as text, so a failure shows it (and an error is never taken for "false").
std::string running(int pid) {
  auto r = platform::processRunning(pid);
  if (!r) return "error: " + r.error();
  return *r ? "running" : "not running";
}

TEST(ProcessRunning, LiveEndedAndNoProcess) {
  EXPECT_EQ(running(::getpid()), "running");
  for (int pid : {0, -1}) EXPECT_EQ(running(pid), "not running") << pid;

  // A live thread's id answers in /proc too, but names no process.
  std::atomic<int> tid{0};
  testsupport::Gate release;
  std::thread thread([&] {
    tid = static_cast<int>(::syscall(SYS_gettid));
    release.wait();
  });
  ASSERT_TRUE(testsupport::waitUntil([&] { return tid.load() != 0; }));
  EXPECT_EQ(running(tid), "not running");
  release.open();
  thread.join();

  // A zombie made by hand: platform::Child reaps its children as soon as they end.
  pid_t pid = -1;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  ASSERT_EQ(::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  // Ended but not yet reaped: a zombie, still listed, no longer running.
  ASSERT_EQ(platform::processExists(pid), true) << "the child should still be a zombie";
  EXPECT_EQ(running(pid), "not running");
  ::waitpid(pid, nullptr, 0);  // reaps it
  EXPECT_EQ(running(pid), "not running");
}

TEST(SendSignal, ReachesOneProcessOnly) {
  auto child = start({"/bin/sleep", "60"});
  ASSERT_TRUE(child);
  const int pid = child->pid();
  EXPECT_EQ(running(pid), "running");
  ASSERT_TRUE(platform::sendSignal(pid, SIGTERM));
  auto ended = child->wait(GENEROUS);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->killed);
  child.reset();
  EXPECT_FALSE(platform::sendSignal(pid, 0)) << "an ended process";

  // Signal 0 only asks; a wrong implementation passing these ids on would have succeeded.
  for (int group : {0, -1}) EXPECT_FALSE(platform::sendSignal(group, 0)) << group;
}

}  // namespace
