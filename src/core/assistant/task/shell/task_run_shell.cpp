#include "core/assistant/task/shell/task_run_shell.h"

#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/assistant/task/shell/shell_output.h"
#include "core/logs/loggers.h"
#include "core/utils/text/json_writer.h"

namespace agent::assistant::task {

namespace {

using utils::json::logSafe;

constexpr const char* MISSING_DIRECTORY = "Working directory does not exist.";

// Runs on its own thread: takes nothing from the task object, which may be gone by then.
void waitForCommand(std::stop_token stop, const std::shared_ptr<platform::Child>& child,
                    const TaskPulledPtr& task, const Completion& done) {
  auto& log = logs::assistantLogger();
  const std::string& id = task->InvocationId;
  const std::string command = logSafe(task->Meta.Command);
  std::optional<platform::ChildResult> result;
  {
    // The set's stop (the agent's or a test's teardown) must not wait for a command that may
    // run for hours.
    std::stop_callback onStop(stop, [&child] { (void)child->kill(); });
    result = child->wait(std::nullopt);
  }
  int code = 0;
  if (!result) {
    log.info("[InvocationID-{}] Run \"{}\" finished and exit code is: {}", id, command, code);
  } else if (result->exitCode != 0) {
    code = result->exitCode;
    log.error("[InvocationID-{}] Run \"{}\" finished and exit code is: {}", id, command, code);
  }
  log.debug("[InvocationID-{}] Run \"{}\" finished", id, command);
  std::string doc = result ? outputDocument(code, result->stdoutText, result->stderrText)
                           : outputDocument(code, "", "");
  done(code, doc);
  log.debug("[InvocationID-{}] Run finished, output is: {}", id, doc);
}

}  // namespace

TaskRunShell::TaskRunShell(TaskPulledPtr task, runtime::ThreadSet& waiters)
    : task_(std::move(task)), waiters_(waiters) {}

std::unique_ptr<TaskRunShell> InstantiateTaskRunShell(TaskPulledPtr task,
                                                      runtime::ThreadSet& waiters) {
  logs::assistantLogger().debug("[InvocationID-{}] Initialize TaskRunShell", task->InvocationId);
  return std::make_unique<TaskRunShell>(std::move(task), waiters);
}

utils::Result<void> TaskRunShell::Run(Completion done) {
  auto& log = logs::assistantLogger();
  const std::string& id = task_->InvocationId;
  const std::string& workPath = task_->Meta.WorkPath;
  const std::string& command = task_->Meta.Command;

  PathLookup lookup = workPath.empty() ? PathLookup{} : isPathExisted(workPath);
  if (lookup.error) {
    log.error("[InvocationID-{}] Check path({}) failed and error is: {}", id, logSafe(workPath),
              lookup.error->message());
    return std::unexpected(*lookup.error);
  }
  if (!lookup.existed) {
    log.error("[InvocationID-{}] Path({}) does not exist", id, logSafe(workPath));
    done(-1, outputDocument(-1, "", MISSING_DIRECTORY));
    return {};
  }

  platform::ChildOptions options;
  options.argv = {"/bin/bash", "-c", command};
  options.workingDirectory = workPath;
  options.maxStdoutBytes = OUTPUT_LIMIT_BYTES;
  options.maxStderrBytes = OUTPUT_LIMIT_BYTES;
  auto started = platform::Child::start(options);
  if (!started) {
    log.error("[InvocationID-{}] Start \"{}\" failed and error is: {}", id, logSafe(command),
              started.error());
    return utils::fail(started.error());
  }
  std::shared_ptr<platform::Child> child = std::move(*started);
  {
    std::lock_guard lock(mutex_);
    child_ = child;
  }
  bool waiting =
      waiters_.spawn([child, task = task_, done = std::move(done)](std::stop_token stop) {
        waitForCommand(stop, child, task, done);
      });
  if (!waiting) {
    // Nobody would ever report this command: dropping the last owner ends it rather than leave
    // it running unwatched.
    {
      std::lock_guard lock(mutex_);
      child_.reset();
    }
    const std::string why = "no thread to wait for the command";
    log.error("[InvocationID-{}] Start \"{}\" failed and error is: {}", id, logSafe(command), why);
    return utils::fail(why);
  }
  return {};
}

utils::Result<void> TaskRunShell::Cancel() {
  std::shared_ptr<platform::Child> child;
  {
    std::lock_guard lock(mutex_);
    child = child_;
  }
  if (!child) return {};
  auto& log = logs::assistantLogger();
  if (auto killed = child->kill(); !killed) {
    log.error("[InvocationID-{}] Kill process failed and error is: {}", task_->InvocationId,
              killed.error());
    return utils::fail(killed.error());
  }
  log.info("[InvocationID-{}] Kill process({}) successfully", task_->InvocationId, child->pid());
  return {};
}

}  // namespace agent::assistant::task
