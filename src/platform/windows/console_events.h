#pragma once
// The console control handler that blockAgentSignals() installs. Internal to the Windows layer;
// declared here so tests can deliver the events that cannot be raised in a test process (a
// console close, a log-off, or Ctrl+C to a process without a console).
#include <windows.h>

namespace agent::platform::windows {

// Ctrl+C → 2, Ctrl+Break → 3, console close and shut-down → 15, queued for waitSignal(). A close
// or shut-down does not return: Windows ends the process as soon as the handler returns, so it
// waits while the agent's own handling runs (the system's time-out still applies). A log-off is
// taken and dropped: it reaches only services, for any user's log-off, and the default handler
// would end the agent for it.
BOOL WINAPI consoleControlHandler(DWORD event);

}  // namespace agent::platform::windows
