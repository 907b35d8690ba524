#include <cstdio>

#include "core/channel/hb_entity.h"
#include "core/context/service_context.h"
#include "core/utils/files/dirs.h"
#include "main/command_line.h"
#include "main/startup.h"
#include "platform/process.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  using agent::cli::Command;
  agent::platform::useOneHeap();
  agent::platform::setArgv0(argc > 0 ? argv[0] : "");
  Command cmd = agent::cli::parseCommandLine(argc, argv);
  switch (cmd) {
    case Command::PrintVersion:
      std::printf("%s\n", agent::channel::AGENT_VERSION);
      return 0;
    case Command::PrintUsage:
      std::fputs(agent::cli::usageText().c_str(), stdout);
      return 0;
    default:
      break;
  }
  // First, before any thread exists (threads inherit the mask) and before the waits of start-up
  // (the guard, the fuse's sleep, conf.json's retries): a stop signal that comes early stays
  // pending for the signal task instead of taking its default action. Left at that action, the
  // user-stop signal would stop a starting agent that holds the lock, and every later start would
  // give up. A termination request still ends an agent that waits at start-up.
  if (cmd == Command::RunAgent) agent::platform::holdStopSignals();
  agent::startup::initStatics();
  // Everything the services share, for the life of the process (the agent ends by exiting).
  agent::context::AgentContext context(agent::utils::GetCurrentDirectory());
  if (cmd == Command::Stop) agent::startup::sendStopNotice(context.get());
  if (cmd == Command::Upgrade) agent::startup::sendUpgradeNotice(context.get());
  agent::startup::runAgent(context.get());  // never returns
}
