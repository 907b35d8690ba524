#pragma once
// The agent's start-up: process-wide set-up in its fixed order, the command-tool notices, and the
// start-up sequence that brings the services up.
namespace agent::startup {

// Loggers, queues, predefined errors, the ".tmp" directory and the other process-wide state, in
// dependency order. Starts no thread: runAgent blocks the agent's signals after it, and only
// threads started later inherit that.
void initStatics();

// The "stop" and "upgrade" commands: one final heartbeat, then exit 0.
[[noreturn]] void sendStopNotice();
[[noreturn]] void sendUpgradeNotice();

// Runs the agent; blocks for ever.
[[noreturn]] void runAgent();

}  // namespace agent::startup
