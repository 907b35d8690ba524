// The system process source over this machine's real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "core/process/process_source.h"

namespace process = agent::process;

// The real source reads this machine: a wrong wire-up (one reader answering for another) shows.
TEST(ProcessSource, SystemSourceReadsAndEndsTheMachinesProcesses) {
  auto& src = process::systemProcessSource();
  const int self = ::getpid();
  EXPECT_EQ(src.exists(self), true);
  EXPECT_EQ(src.exists(0), false);
  EXPECT_EQ(src.name(self).value_or(""), "unit_tests");
  auto st = src.stat(self);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->pid, self);
  EXPECT_GT(st->rssBytes, 0u);
  EXPECT_GT(src.count().value_or(0), 0u);
  auto line = src.cmdline(self);
  ASSERT_TRUE(line) << line.error();
  EXPECT_NE(line->find("unit_tests"), std::string::npos) << *line;
  std::vector<process::ProcessCmdline> all;
  ASSERT_TRUE(src.cmdlines(all));
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const auto& p) { return p.pid == self; }));

  // A child that sleeps until killed; killed and reaped here whatever the test's outcome.
  struct Sleeper {
    pid_t pid = ::fork();
    ~Sleeper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } sleeper;
  if (sleeper.pid == 0) {
    for (;;) ::pause();
  }
  const pid_t child = sleeper.pid;
  ASSERT_GT(child, 0);
  auto sampler = src.sampler();
  std::vector<process::ProcessStat> a, b;
  auto missing = sampler->firstOf({self, child, std::numeric_limits<int>::max()}, a);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, 1u);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].pid, self);
  EXPECT_EQ(a[1].pid, child);

  EXPECT_FALSE(src.kill(0)) << "0 names the process group";
  ASSERT_TRUE(src.kill(child));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  sleeper.pid = -1;  // reaped: its PID may be reused
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  auto ended = sampler->second(b);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].pid, self);
  EXPECT_GE(b[0].cpuSeconds, a[0].cpuSeconds);
}
