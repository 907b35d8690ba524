#pragma once
// Only one agent per host. The first thing the agent does is take "kymoAgent.pid" beside its
// executable; a live agent holding it is asked to stop (or ended, when the daemon started it)
// and the new process gives up, leaving the restart to the daemon. Every doubt about the owner
// counts as a running agent. All lines go to kymoLogger. Runs once, on the main thread, before
// any other thread exists; keeps only the lock.
#include <string>

#include "core/protect/instance/pid_lock.h"
#include "core/protect/instance/process_queries.h"
#include "core/utils/text/errors.h"

namespace agent::protect::instance {

inline constexpr const char* LOCK_FILE_NAME = "kymoAgent.pid";
// The user-stop signal, the value the receiving agent's signal table knows (SIGTSTP on Linux).
// The manager's constant lives above this layer, so it is repeated here.
inline constexpr int SigUserStop = 20;
// Process names compared exactly, case included.
inline constexpr const char* AGENT_NAME = "agent";
inline constexpr const char* AGENT_EXE_NAME = "agent.exe";
inline constexpr const char* DAEMON_NAME = "korvane";
inline constexpr const char* DAEMON_EXE_NAME = "korvane.exe";

// The agent's check, in its working directory (utils::GetWorkingPath()) with the system's
// processes. None: go on starting; the lock is held until the process ends. An error: another
// agent is or may be running; its text is the lock's failure.
utils::Result<void> SingleInstanceCheck();

// The same for the lock file "<dir>/kymoAgent.pid" and the processes `q` reports; the taken lock
// is returned, held as long as it lives. A file naming a process that has ended, or any other
// process, is taken over as long as nobody holds the lock. When someone does, the process the
// file names is asked to stop if it is a running agent (isCurrentAgentPID), and the check
// fails. An empty `dir` (the working directory unknown) fails without touching any file.
utils::Result<PidLock> SingleInstanceCheck(const std::string& dir, ProcessQueries& q);

// True when the lock owner `pid` is to be treated as a running agent: it is named like the
// agent (then killAgentProcess() has been run on it), it was started by the daemon, or a query
// about it failed. False when it is gone or belongs to another program not under the daemon.
bool isCurrentAgentPID(int pid, ProcessQueries& q);

// Asks the running agent `pid` to stop with SigUserStop; where that cannot be delivered, ends
// it forcibly, but only when the daemon is its parent. Failures are logged, never returned.
void killAgentProcess(int pid, ProcessQueries& q);

}  // namespace agent::protect::instance
