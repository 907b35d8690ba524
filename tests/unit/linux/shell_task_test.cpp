// The shell task kind against a real /bin/bash: what it reports, how it is stopped, and that it
// is safe to drop while its command runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/assistant/task/shell/shell_output.h"
#include "core/assistant/task/shell/task_run_shell.h"
#include "core/logs/loggers.h"
#include "core/runtime/thread_set.h"
#include "support/child_helper.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace task = agent::assistant::task;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::runtime::ThreadSet;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::waitUntil;

namespace {

// Far below the 30 s the stopped commands would take; far above a healthy run.
constexpr auto PROMPT = 10s;

// What a Completion received; shared with the callback, which may outlive the test's task.
struct Outcome {
  // The callback holds this for its whole update. Once callCount() has returned 1, a plain read of
  // code therefore sees the value that call stored.
  std::mutex m;
  // A count and not a flag, so that a task reporting twice is caught.
  int calls = 0;
  int code = 0;
  std::optional<std::string> output;

  int callCount() {
    std::lock_guard lock(m);
    return calls;
  }
  // Before a report, or when a report carries no output, this yields JSON null. Looking up a key
  // in it then gives null, and the comparison fails instead of the test crashing.
  nlohmann::json document() {
    std::lock_guard lock(m);
    return nlohmann::json::parse(output.value_or("null"));
  }
};

// The returned callback holds its own shared_ptr, so a late report still has a live Outcome to
// write to after the test has let go of it.
task::Completion record(const std::shared_ptr<Outcome>& o) {
  return [o](int code, std::optional<std::string> output) {
    std::lock_guard lock(o->m);
    ++o->calls;
    o->code = code;
    o->output = std::move(output);
  };
}

// The id set here is what the expected log prefixes "[InvocationID-inv-7]" below are built on.
task::TaskPulledPtr pulled(const std::string& workPath, const std::string& command) {
  auto t = std::make_shared<task::TaskPulled>();
  t->InvocationId = "inv-7";
  t->Command = std::string(task::COMMAND_RUN_SHELL);
  t->Meta.WorkPath = workPath;
  t->Meta.Command = command;
  return t;
}

// Alive and not a zombie: a killed orphan may stay a zombie until whoever adopted it reaps it.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may itself hold spaces and parentheses, so the search is for the last
  // ')'. The state letter stands two characters after it: in "42 (a) b) S 1" the last ')' is at
  // index 8 and the state 'S' at index 10.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class ShellTask : public ::testing::Test {
 protected:
  // Runs `command` in `workPath` to its end and returns how it ended.
  std::shared_ptr<Outcome> runToEnd(const std::string& command, const std::string& workPath) {
    auto outcome = std::make_shared<Outcome>();
    auto t = task::InstantiateTaskRunShell(pulled(workPath, command), waiters);
    auto ran = t->Run(record(outcome));
    EXPECT_TRUE(ran) << ran.error().message();
    // First the report is awaited, then the end of the waiter thread, and the calls are counted
    // last. Counting before the waiter has gone could miss a second report.
    EXPECT_TRUE(waitUntil([&] { return outcome->callCount() > 0; }, PROMPT)) << command;
    EXPECT_TRUE(waitUntil([&] { return waiters.running() == 0; }, PROMPT));
    EXPECT_EQ(outcome->callCount(), 1) << command;
    return outcome;
  }

  TempDir dir{"shell"};
  // Declared after dir, so it is destroyed before it: a command still running when a test fails is
  // ended before its working directory is removed.
  ThreadSet waiters;
};

}  // namespace

TEST_F(ShellTask, ReportsExitCodeAndOutputOfTheCommand) {
  // pwd -P prints the path with symbolic links resolved, so the expected path must be resolved
  // too, or the case fails where the temporary directory lies behind a link.
  const std::string here = fs::canonical(dir.path()).string();
  struct Case {
    std::string command;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {"echo hello; echo oops >&2", 0, "hello\n", "oops\n"},
      {"echo partial; exit 3", 3, "partial\n", ""},
      // Exactly bash, -c and the text: no further argument reaches the script.
      {"echo \"$0 $#\"", 0, "/bin/bash 0\n", ""},
      {"pwd -P", 0, here + "\n", ""},
      {"printf 'a<b'", 0, "a<b", ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged by an earlier command cannot satisfy or spoil
    // the checks of this one.
    LogCapture log(agent::logs::assistantLogger());
    auto o = runToEnd(c.command, dir.str());
    EXPECT_EQ(o->code, c.code) << c.command;
    auto doc = o->document();
    EXPECT_EQ(doc["exit_code"], c.code) << c.command;
    EXPECT_EQ(doc["std_out"], c.out) << c.command;
    EXPECT_EQ(doc["std_err"], c.err) << c.command;
    const std::string failed =
        "[InvocationID-inv-7] Run \"" + c.command + "\" finished and exit code is: 3";
    // The error line is tied to a non-zero exit. "exit 3" is the one such case, hence the fixed 3
    // in the text; for the commands that exit with 0 the comparison demands that the line is
    // absent.
    EXPECT_EQ(log.has(spdlog::level::err, failed), c.code == 3) << log.dump();
    EXPECT_TRUE(
        log.has(spdlog::level::debug, "[InvocationID-inv-7] Run \"" + c.command + "\" finished"))
        << log.dump();
  }
  auto o = runToEnd("printf 'a<b'", dir.str());
  std::lock_guard lock(o->m);
  EXPECT_EQ(*o->output, R"({"exit_code":0,"std_out":"a\u003cb","std_err":""})");
}

TEST_F(ShellTask, ACommandThatLeavesAChildBehindIsReportedWhenItEndsItself) {
  // The background child outlives the command by far: the report must not wait for it.
  const std::string pidFile = dir.str() + "/bg.pid";
  // The background sleep inherits the command's standard output and keeps it open for 60 s. A
  // report that waited for end of file would miss the 10 s limit in runToEnd.
  auto o = runToEnd("sleep 60 & echo $! > " + pidFile + "; echo started", dir.str());
  EXPECT_EQ(o->code, 0);
  EXPECT_EQ(o->document()["std_out"], "started\n");
  const int bg = testsupport::readPidFile(pidFile);
  // Has to stop the test on failure: the kill below with 0 would signal the test's own process
  // group, and with -1 every process it may signal.
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(running(bg)) << "what the command left running is its own business";
  ::kill(bg, SIGKILL);
}

TEST_F(ShellTask, ReportsOnlyTheFirst8192BytesOfLargeOutput) {
  struct Case {
    std::string command;
    std::size_t written;
  };
  // The echo runs after the pipeline has ended, so "end" on standard error shows that output
  // beyond the limit was still taken in; a writer blocked at the limit would never get that far.
  // It also shows that a full standard output does not use up the room for standard error.
  const Case cases[] = {
      {"head -c 10000 /dev/zero | tr '\\0' x; echo end >&2", 10000},
      // Far more than the agent should ever hold for one command.
      {"head -c 50000000 /dev/zero | tr '\\0' x; echo end >&2", 50000000},
  };
  for (const auto& c : cases) {
    auto o = runToEnd(c.command, dir.str());
    EXPECT_EQ(o->code, 0);
    auto doc = o->document();
    EXPECT_EQ(doc["std_out"], std::string(task::OUTPUT_LIMIT_BYTES, 'x')) << c.written;
    EXPECT_EQ(doc["std_err"], "end\n") << c.written;
  }
}

TEST_F(ShellTask, MissingWorkingDirectoryReportsMinusOne) {
  for (const std::string& workPath : {dir.file("absent"), std::string()}) {
    LogCapture log(agent::logs::assistantLogger());
    auto o = std::make_shared<Outcome>();
    auto t = task::InstantiateTaskRunShell(pulled(workPath, "echo never > marker"), waiters);
    // A missing directory is an outcome of the task, not a failure of Run: Run succeeds and the
    // completion gets -1 with the reason in std_err. A look-up that fails, or a command that
    // cannot start, makes Run itself fail without a report.
    ASSERT_TRUE(t->Run(record(o))) << workPath;
    ASSERT_TRUE(waitUntil([&] { return o->callCount() == 1; }, PROMPT)) << workPath;
    EXPECT_EQ(o->code, -1);
    std::lock_guard lock(o->m);
    EXPECT_EQ(*o->output,
              R"({"exit_code":-1,"std_out":"","std_err":"Working directory does not exist."})");
    EXPECT_TRUE(
        log.has(spdlog::level::err, "[InvocationID-inv-7] Path(" + workPath + ") does not exist"))
        << log.dump();
    EXPECT_TRUE(t->Cancel()) << "no command was started";
  }
  EXPECT_FALSE(fs::exists(dir.path() / "marker"));
  EXPECT_EQ(waiters.running(), 0u);
}

TEST_F(ShellTask, FailedLookupOfTheDirectoryIsAnErrorAndReportsNothing) {
  // A name longer than any file system allows: the look-up fails without saying "absent".
  const std::string workPath = dir.str() + "/" + std::string(300, 'n');
  auto lookup = task::isPathExisted(workPath);
  // existed is true here although nothing has that name, so a caller must look at error before it
  // relies on existed.
  EXPECT_TRUE(lookup.existed);
  ASSERT_TRUE(lookup.error);

  LogCapture log(agent::logs::assistantLogger());
  auto o = std::make_shared<Outcome>();
  auto t = task::InstantiateTaskRunShell(pulled(workPath, "true"), waiters);
  auto ran = t->Run(record(o));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), lookup.error->message());
  EXPECT_TRUE(log.has(spdlog::level::err, "[InvocationID-inv-7] Check path(" + workPath +
                                              ") failed and error is: " + lookup.error->message()))
      << log.dump();
  EXPECT_EQ(o->callCount(), 0);
  EXPECT_EQ(waiters.running(), 0u);
}

TEST_F(ShellTask, StartFailureIsAnErrorAndReportsNothing) {
  // A file where the directory should be: it exists, but no command can start in it.
  const std::string file = dir.write("plain.txt", "x");
  LogCapture log(agent::logs::assistantLogger());
  auto o = std::make_shared<Outcome>();
  auto t = task::InstantiateTaskRunShell(pulled(file, "true"), waiters);
  EXPECT_FALSE(t->Run(record(o)));
  // Just the prefix is compared, because the rest of the line depends on how the start failed.
  EXPECT_TRUE(log.anyStartsWith(spdlog::level::err, "[InvocationID-inv-7] ")) << log.dump();
  EXPECT_TRUE(log.contains("\"true\"")) << log.dump();
  EXPECT_EQ(o->callCount(), 0);
  EXPECT_EQ(waiters.running(), 0u);
  EXPECT_TRUE(t->Cancel()) << "no command was started";
}

TEST_F(ShellTask, CancelEndsTheCommandWithWhatItStarted) {
  LogCapture log(agent::logs::assistantLogger());
  auto o = std::make_shared<Outcome>();
  // The order inside the command matters. "started" is written before bg.pid, so once the PID has
  // been read, the text is already out and the later check of std_out does not race with the
  // cancel. The last sleep keeps the shell itself running until then.
  auto t = task::InstantiateTaskRunShell(
      pulled(dir.str(), "echo started; sleep 30 & echo $! > bg.pid; sleep 30"), waiters);
  // This early Cancel must also leave the task usable, since the same task is run next.
  EXPECT_TRUE(t->Cancel()) << "before Run there is nothing to stop";
  ASSERT_TRUE(t->Run(record(o)));
  const int background = testsupport::readPidFile(dir.file("bg.pid"));
  ASSERT_GT(background, 0);
  EXPECT_EQ(o->callCount(), 0) << "Run returns while the command runs";
  EXPECT_EQ(waiters.running(), 1u);

  ASSERT_TRUE(t->Cancel());
  ASSERT_TRUE(waitUntil([&] { return o->callCount() == 1; }, PROMPT));
  EXPECT_EQ(o->code, -1) << "ended by a signal";
  auto doc = o->document();
  EXPECT_EQ(doc["exit_code"], -1);
  EXPECT_EQ(doc["std_out"], "started\n") << "what was written before the end is kept";
  // The background sleep is the shell's child and not the test's, so it cannot be reaped with
  // waitpid here. It is polled through running(), which takes a zombie as ended.
  EXPECT_TRUE(waitUntil([&] { return !running(background); }, PROMPT))
      << "the background sleep outlived the cancel";
  EXPECT_TRUE(waitUntil([&] { return waiters.running() == 0; }, PROMPT));
  EXPECT_TRUE(log.anyStartsWith(spdlog::level::info, "[InvocationID-inv-7] Kill process("))
      << log.dump();

  // The command is over now: there is nothing left to kill.
  auto again = t->Cancel();
  // Cancel's answer depends on the stage: success before a command has started, success while it
  // runs, an error once it is over. The assert guards the call to again.error() below.
  ASSERT_FALSE(again);
  EXPECT_TRUE(
      log.has(spdlog::level::err,
              "[InvocationID-inv-7] Kill process failed and error is: " + again.error().message()))
      << log.dump();
}

TEST_F(ShellTask, CancelAfterTheCommandEndedIsAnError) {
  auto o = std::make_shared<Outcome>();
  auto t = task::InstantiateTaskRunShell(pulled(dir.str(), "true"), waiters);
  ASSERT_TRUE(t->Run(record(o)));
  ASSERT_TRUE(waitUntil([&] { return o->callCount() == 1; }, PROMPT));
  // The report can arrive while the waiter thread is still finishing, so its end is awaited as
  // well before Cancel is tried.
  ASSERT_TRUE(waitUntil([&] { return waiters.running() == 0; }, PROMPT));
  EXPECT_FALSE(t->Cancel());
  EXPECT_EQ(o->callCount(), 1);
}

TEST_F(ShellTask, DroppingARunningTaskAndThenItsWaitersIsClean) {
  auto o = std::make_shared<Outcome>();
  // A set of its own rather than the fixture's, because the test must destroy it midway and look
  // at what is left.
  auto set = std::make_unique<ThreadSet>();
  // $$ is the PID of the shell itself, so the checks below follow the command and not something it
  // started.
  auto t = task::InstantiateTaskRunShell(pulled(dir.str(), "echo $$ > sh.pid; sleep 30"), *set);
  ASSERT_TRUE(t->Run(record(o)));
  const int shell = testsupport::readPidFile(dir.file("sh.pid"));
  ASSERT_GT(shell, 0);

  t.reset();  // the command runs on; its waiter needs nothing of the task
  EXPECT_TRUE(running(shell));
  EXPECT_EQ(set->running(), 1u);
  EXPECT_EQ(o->callCount(), 0);

  // The checks after this line do not poll: destroying the set has to return only when the waiter
  // has ended the command and delivered its report.
  set.reset();  // stops the waiter, which ends the command and still reports it
  EXPECT_EQ(o->callCount(), 1);
  EXPECT_EQ(o->code, -1);
  EXPECT_FALSE(running(shell));
}
