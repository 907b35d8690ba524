/*
 * Takes one plug-in program from path check to logged end, blocking the calling thread meanwhile.
 * runPlugin resolves the path, refuses a file that is absent or that others could change, starts
 * the child, waits up to the limit, and passes the output on before it judges the exit status. The
 * kind selects only the wording of the messages; the steps are the same for each kind.
 */
#include "core/kymo/plugins/run.h"

#include <memory>
#include <optional>
#include <utility>

#include "core/logs/loggers.h"
#include "core/utils/files/files.h"
#include "core/utils/text/json_writer.h"
#include "platform/child.h"
#include "platform/files.h"

namespace agent::kymo::plugins {

namespace {

using utils::json::logSafe;

// Format strings used through fmt::runtime, so a mismatch with the arguments shows only when the
// line is logged. `timeout` takes the entry, the seconds and the PID, in that order; `killFailed`
// takes the PID and the error. The three tables below are filled by position, so a new field must
// go to the same place in each.
struct Messages {
  const char* notExist;
  const char* start;
  const char* exitOk;
  const char* exitError;
  const char* timeout;
  const char* killFailed;
  const char* killed;
};

constexpr Messages DEFAULT_MESSAGES{
    "Plugin not exist: {}",
    "Plugin execute cmd Start error: {}",
    "Plugin(PID:{}) process finished successfully",
    "Plugin(PID:{}) process finished with error: {}",
    "Plugin({}) has not returned output for {} seconds, so kill it(PID:{}).",
    "Failed to kill plugin(PID:{}), error is: {}",
    "Kill plugin(PID:{}) successfully",
};

constexpr Messages CUSTOM_MONITOR_MESSAGES{
    "Custom monitor plugin not exist: {}",
    "Custom monitor plugin execute cmd Start error: {}",
    "Custom monitor plugin(PID:{}) process finished successfully",
    "Custom monitor plugin(PID:{}) process finished with error: {}",
    "Custom monitor plugin({}) has not returned output for {} seconds, so kill it(PID:{}).",
    "Failed to kill custom monitor plugin(PID:{}), error is: {}",
    "Kill custom monitor plugin(PID:{}) successfully",
};

constexpr Messages EVENT_MESSAGES{
    "Event plugin not exist: {}",
    "Event plugin execute cmd Start error: {}",
    "Event plugin(PID:{}) process finished successfully",
    "Event plugin(PID:{}) process finished with error: {}",
    "Event plugin({}) has not returned output for {} seconds, so kill it(PID:{}).",
    "Failed to kill event plugin(PID:{}), error is: {}",
    "Kill event plugin(PID:{}) successfully",
};

// Without a default label, compilers can warn when a new Kind is not handled.
const Messages& messagesOf(Kind kind) {
  switch (kind) {
    case Kind::CustomMonitor:
      return CUSTOM_MONITOR_MESSAGES;
    case Kind::Event:
      return EVENT_MESSAGES;
    case Kind::Default:
      break;
  }
  return DEFAULT_MESSAGES;
}

// "plugins/a" and "C:a" count as relative, the latter because no separator follows the colon. The
// size test keeps path[2] within the string.
bool isAbsolute(const std::string& path) {
  // "/x", "\x", "C:/x" and "C:\x" on either system: a drive path is never joined to a folder.
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
         (path.size() > 2 && path[1] == ':' && (path[2] == '/' || path[2] == '\\'));
}

// A negative exit code is reported like a kill: -1 gives "signal: killed", 3 gives "exit status
// 3".
std::string exitError(const platform::ChildResult& r) {
  if (r.killed || r.exitCode < 0) return "signal: killed";
  return "exit status " + std::to_string(r.exitCode);
}

}  // namespace

bool runPlugin(Kind kind, const EachPluginConfig& entry, const RunSettings& settings,
               std::stop_token stop, const std::function<void(std::string, int)>& onOutput) {
  auto& log = logs::kymoLogger();
  const Messages& m = messagesOf(kind);

  // A relative path means the same file to the check and to the start: the agent's directory,
  // where the program runs.
  std::string program = entry.Path;
  // With workDir "/opt/agent", "plugins/a" becomes "/opt/agent/plugins/a". Without a workDir the
  // path is used as configured.
  if (!program.empty() && !isAbsolute(program) && !settings.workDir.empty()) {
    program = settings.workDir + "/" + program;
  }
  if (entry.Path.empty() || !utils::IsFileExist(program)) {
    log.error(fmt::runtime(m.notExist), logSafe(entry.Path));
    return false;
  }
  // Asked before every start, because permissions can change between runs. The refusal is logged
  // once, though the run is refused each time.
  if (auto why = platform::writableByOthers(program)) {
    const std::string text = "The plugin " + program + " is not run: " + *why;
    if (firstNotice(text)) log.error("{}", logSafe(text));
    return false;
  }
  // Only logged; the run goes on.
  if (settings.workDir.empty()) {
    log.error("Get current work path error: {}", "the agent's directory is unknown");
  }

  platform::ChildOptions options;
  options.argv = {program};
  options.workingDirectory = settings.workDir;
  options.maxStdoutBytes = settings.maxOutputBytes;
  options.maxStderrBytes = 0;  // discarded: nothing reads a plug-in's errors
  auto started = platform::Child::start(options);
  if (!started) {
    log.error(fmt::runtime(m.start), logSafe(started.error()));
    return false;
  }
  std::unique_ptr<platform::Child> child = std::move(*started);
  const int pid = child->pid();

  std::optional<platform::ChildResult> result;
  {
    // The agent's own stop must not wait out a run's whole limit.
    std::stop_callback onStop(stop, [&child] { (void)child->kill(); });
    // A negative limit, as from -1 periods, is raised to 0. An empty result means the time ran
    // out.
    result = child->wait(std::max(settings.limit, std::chrono::milliseconds(0)));
  }
  if (!result) {
    log.warn(fmt::runtime(m.timeout), describe(entry), settings.limitSeconds, pid);
    if (auto killed = child->kill(); !killed) {
      log.error(fmt::runtime(m.killFailed), pid, killed.error());
    } else {
      log.info(fmt::runtime(m.killed), pid);
    }
    // Waits again, now without a limit, to collect the ended process even when the kill reported
    // an error. Its output is not handed on.
    child->wait(std::nullopt);
    return false;
  }

  // The kept text is cut at the cap and cannot exceed it, so reaching the cap is the sign to look
  // for.
  if (result->stdoutText.size() >= settings.maxOutputBytes) {
    log.warn("Plugin(PID:{}) printed more than {} bytes; the rest of its output was dropped", pid,
             settings.maxOutputBytes);
  }
  // Moves the text out; only exitCode and killed are read from the result afterwards. Output of a
  // failed program is passed on too, and the return value tells the caller whether to use it.
  if (onOutput) onOutput(std::move(result->stdoutText), pid);
  // Both are tested, so a killed program does not count as a success whatever its exit code.
  if (result->exitCode == 0 && !result->killed) {
    log.info(fmt::runtime(m.exitOk), pid);
    return true;
  }
  log.error(fmt::runtime(m.exitError), pid, exitError(*result));
  return false;
}

}  // namespace agent::kymo::plugins
