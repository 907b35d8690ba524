#pragma once
// The command line: exactly one argument makes the agent a small command tool; none, or two or
// more, run the agent.
#include <string>

namespace agent::cli {

enum class Command { PrintVersion, PrintUsage, Stop, Upgrade, RunAgent };

Command parseCommandLine(int argc, const char* const* argv);

// The five usage lines, each ending with a newline.
const std::string& usageText();

}  // namespace agent::cli
