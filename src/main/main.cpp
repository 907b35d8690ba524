#include <cstdio>

#include "core/channel/hb_entity.h"
#include "core/context/service_context.h"
#include "core/utils/files/dirs.h"
#include "main/command_line.h"
#include "main/startup.h"
#include "platform/process.h"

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
  agent::startup::initStatics();
  // Everything the services share, for the life of the process (the agent ends by exiting).
  agent::context::AgentContext context(agent::utils::GetCurrentDirectory());
  if (cmd == Command::Stop) agent::startup::sendStopNotice(context.get());
  if (cmd == Command::Upgrade) agent::startup::sendUpgradeNotice(context.get());
  agent::startup::runAgent(context.get());  // never returns
}
