#pragma once
// The agent's start-up: process-wide set-up in its fixed order, the command-tool notices, and the
// start-up sequence that brings the services up.
#include "core/context/service_context.h"

namespace agent::startup {

// The loggers and the predefined errors, the process-wide state, in dependency order. Starts no
// thread: runAgent blocks the agent's signals after it, and only threads started later inherit
// that.
void initStatics();

// The "stop" and "upgrade" commands: one final heartbeat, then exit 0.
[[noreturn]] void sendStopNotice(context::ServiceContext& ctx);
[[noreturn]] void sendUpgradeNotice(context::ServiceContext& ctx);

// Runs the agent; blocks for ever.
[[noreturn]] void runAgent(context::ServiceContext& ctx);

}  // namespace agent::startup
