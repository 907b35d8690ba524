/*
 * Maps the arguments to a command by exact, case-sensitive match and holds the usage text.
 */
#include "main/command_line.h"

#include <string_view>

namespace agent::cli {

Command parseCommandLine(int argc, const char* const* argv) {
  // argc counts the program name: "agent stop" has 2 and is matched below, while "agent stop now"
  // has 3 and runs the agent.
  if (argc != 2) return Command::RunAgent;
  std::string_view arg = argv[1];
  if (arg == "-v" || arg == "-version" || arg == "--version") return Command::PrintVersion;
  if (arg == "stop") return Command::Stop;
  if (arg == "upgrade") return Command::Upgrade;
  return Command::PrintUsage;  // "-h", "--help", "?" and anything unknown
}

const std::string& usageText() {
  static const std::string text =
      "Usage: agent [OPTION]\n"
      "  -v, --version      print agent version\n"
      "  -h, --help         display this help and exit\n"
      "  stop               send stop signal\n"
      "  upgrade            send upgrade signal\n";
  return text;
}

}  // namespace agent::cli
