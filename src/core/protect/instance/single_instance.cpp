/*
 * Decides at start-up whether this process may go on as the host's agent. The public check runs
 * the general one on the real processes and keeps the lock it wins. When the lock cannot be taken,
 * the id in the file leads to its owner, which is judged by its name and, failing that, by its
 * parent; an owner named like the agent is asked to stop. That outcome never changes the answer:
 * without the lock the check fails, and the caller gets the lock's own error.
 */
#include "core/protect/instance/single_instance.h"

#include <optional>
#include <string_view>

#include "core/logs/loggers.h"
#include "core/protect/instance/pid_lock.h"
#include "core/utils/files/dirs.h"
#include "platform/files.h"
#include "platform/signals.h"

namespace agent::protect::instance {
namespace {

bool isAgentName(std::string_view name) {
  return name == AGENT_NAME || name == AGENT_EXE_NAME;
}

bool isDaemonName(std::string_view name) {
  return name == DAEMON_NAME || name == DAEMON_EXE_NAME;
}

// Unknown means that the query for the parent's id or for its name failed. The two callers read it
// in opposite ways: isCurrentAgentPID() counts it as a running agent, while killAgentProcess()
// does not force an end on it.
enum class Parent { Unknown, Daemon, Other };

// Who started `pid`, with the lines both callers log on the way.
Parent parentOf(int pid, ProcessQueries& q) {
  auto& log = logs::kymoLogger();
  auto ppid = q.parent(pid);
  if (!ppid) {
    log.error("Exec p.Parent() failed and error is:{}", ppid.error());
    return Parent::Unknown;
  }
  log.debug("Parent process ID is: {}", *ppid);
  auto name = q.name(*ppid);
  if (!name) {
    log.error("Exec p.Name()[parent] failed and error is:{}", name.error());
    return Parent::Unknown;
  }
  log.debug("Agent's parent process name is:{}", *name);
  if (!isDaemonName(*name)) return Parent::Other;
  log.info("Agent's parent(daemon - {}) process is running", *ppid);
  return Parent::Daemon;
}

}  // namespace

utils::Result<void> SingleInstanceCheck() {
  // Held until the process ends: the lock is the agent's for its whole life.
  static std::optional<PidLock> held;
  auto lock = SingleInstanceCheck(utils::GetWorkingPath(), systemProcesses());
  if (!lock) return std::unexpected(lock.error());
  // Moved into the static because the local result dies on return, and the system's lock would go
  // with it.
  held.emplace(std::move(*lock));
  return {};
}

utils::Result<PidLock> SingleInstanceCheck(const std::string& dir, ProcessQueries& q) {
  auto& log = logs::kymoLogger();
  // An empty directory is refused before a path is built, so it ends in the same error branch as a
  // path that is not absolute.
  utils::Result<PidLock> lock =
      dir.empty()
          ? utils::fail(std::string("the agent's working directory is unknown, so there is no "
                                    "place for ") +
                        LOCK_FILE_NAME)
          : PidLock::create(platform::utf8Path(platform::fsPath(dir) / LOCK_FILE_NAME));
  if (!lock) {
    log.error("Cannot init pid file and error is:{}", lock.error().message());
    return std::unexpected(lock.error());
  }
  log.debug("New lockfile({}) successfully or existed", lock->path());

  auto taken = lock->tryLock(q);
  if (taken) return lock;
  log.warn("Cannot lock, reason is: {}", taken.error().message());
  auto owner = lock->owner(q);
  // With no valid, running owner in the file there is nobody to ask; the caller still gets the
  // reason the lock failed, not the reason the owner could not be read.
  if (!owner) return std::unexpected(taken.error());
  log.debug("GetOwner successfully and pid in file is: {}", *owner);
  // Someone holds the lock, so whatever the file names, this process gives up. The question
  // is only whether the holder is an agent that is asked to stop.
  isCurrentAgentPID(*owner, q);
  return std::unexpected(taken.error());
}

// Goes from the cheapest certainty to the weakest hint: existence, then name, then parent. A
// failed query at any stage answers true, so doubt never passes for a free host.
bool isCurrentAgentPID(int pid, ProcessQueries& q) {
  auto& log = logs::kymoLogger();
  auto exists = q.exists(pid);
  if (!exists) {
    log.error("Exec PidExists({}) failed and error is:{}", pid, exists.error());
    return true;
  }
  if (!*exists) {
    log.info("PID({}) in {} does not exist in system, it may be the legacy file from last process",
             pid, LOCK_FILE_NAME);
    return false;
  }
  auto name = q.name(pid);
  if (!name) {
    log.error("Exec p.Name() failed and error is:{}", name.error());
    return true;
  }
  log.debug("Agent process name is:{}", *name);
  if (isAgentName(*name)) {
    log.info(
        "PID({}) in {} does exist and the name({}) does MATCH the agent name, which indicates the "
        "agent process is running",
        pid, LOCK_FILE_NAME, *name);
    killAgentProcess(pid, q);
    return true;
  }
  log.info(
      "PID({}) in {} does exist and the name({}) does NOT MATCH the agent name, which indicates "
      "the agent process is running",
      pid, LOCK_FILE_NAME, *name);
  // Only a parent known to be something else clears the process. For example, an owner named
  // "helper" under "korvane" gives true, under "bash" false, and true again when the parent cannot
  // be queried.
  return parentOf(pid, q) != Parent::Other;
}

void killAgentProcess(int pid, ProcessQueries& q) {
  auto& log = logs::kymoLogger();
  // Asked again although isCurrentAgentPID() has just done so, since the process may have ended in
  // between.
  auto exists = q.exists(pid);
  if (!exists) {
    log.error("Cannot get process by pid when try to kill agent. {}", exists.error());
    return;
  }
  if (!*exists) {
    log.warn("Get process nil by pid: {}, cannot kill it", pid);
    return;
  }
  log.error("Other agent is running, is a panic scene, kill it. Pid: {}", pid);
  auto sent = q.signal(pid, SigUserStop);
  // Success means only that the signal was sent; nothing here waits for the process to end.
  if (sent) {
    log.info("Send SigUserStop signal success, pid:{}", pid);
    return;
  }
  // On Windows the signal always fails, so there the parent alone decides whether the agent is
  // ended.
  log.error("Cannot kill running agent. {}, {}", sent.error(), platform::signalName(SigUserStop));
  // Forced only under the daemon, which starts the agent again; an agent someone started by
  // hand is left to them.
  if (parentOf(pid, q) != Parent::Daemon) return;
  if (auto killed = q.kill(pid); !killed) {
    log.warn("Try to kill agent process error:{}", killed.error());
  }
}

}  // namespace agent::protect::instance
