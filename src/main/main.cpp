#include <cstdio>

#include "core/channel/hb_entity.h"
#include "main/command_line.h"
#include "main/startup.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using agent::cli::Command;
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
  if (cmd == Command::Stop) agent::startup::sendStopNotice();
  if (cmd == Command::Upgrade) agent::startup::sendUpgradeNotice();
  agent::startup::runAgent();  // never returns
}
