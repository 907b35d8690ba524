#pragma once
// Operating-system signals (console events on Windows) delivered to the agent process.
// The agent takes over a fixed set of them: they are blocked in every thread and collected by one
// waiting thread, so no signal ever interrupts or ends another thread behind the agent's back.
#include <chrono>
#include <optional>
#include <string>

namespace agent::platform {

// Numbers: waitSignal() reports the POSIX numbers of Linux on every build, and the handler table
// is keyed by them: 1 hang-up, 2 interrupt (Ctrl+C), 3 quit, 13 broken pipe, 14 alarm,
// 15 termination, 10/12 user signals, 20 terminal stop (the user-stop signal), 21/22 terminal
// input/output. The Windows build has no signals; it maps its console events onto these
// numbers (Ctrl+C → 2, Ctrl+Break → 3, console close and shut-down → 15; log-off, which Windows
// sends a service for any user's log-off, is taken and ignored), so the handler
// table and its tests are the same on both.

// Blocks the taken-over signals in the calling thread. Call it on the main thread before any other
// thread exists: threads inherit the mask, so the signals then reach only waitSignal(). Child
// processes inherit it too and must be started with an empty mask.
void blockAgentSignals();

// Holds, from the very start, the signals whose default action would stop the process rather than
// end it (the user-stop signal 20 among them), so a starting agent is never left stopped while it
// holds its lock; they wait for blockAgentSignals() and waitSignal(). Termination requests keep
// their default action until then, so an agent still waiting at start-up can be ended. On
// Windows, where nothing stops a process, this is blockAgentSignals().
void holdStopSignals();

// Waits at most `timeout` for one of the taken-over signals and returns its number; nullopt when
// none came. Only meaningful once blockAgentSignals() has run on the main thread.
std::optional<int> waitSignal(std::chrono::milliseconds timeout);

// The conventional lower-case name ("terminated", "interrupt", ...), or "signal N".
std::string signalName(int sig);

// Sends `sig` to the whole process (not to one thread). False when it cannot be sent.
bool signalProcess(int sig);

}  // namespace agent::platform
