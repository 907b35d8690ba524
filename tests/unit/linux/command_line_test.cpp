/*
 * Checks how arguments become a Command, first by calling parseCommandLine directly and then by
 * running the built binary. Stopping, upgrading and starting the agent are tested only in the
 * direct calls. The binary is run just for its version and usage output.
 */
#include "main/command_line.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

using agent::cli::Command;

namespace {
Command parse(std::initializer_list<const char*> args) {
  // The program name takes the first place, so parse({}) passes a count of 1.
  std::vector<const char*> argv{"agent"};
  argv.insert(argv.end(), args);
  return agent::cli::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Runs the real binary and returns its standard output and exit status.
std::pair<std::string, int> runAgent(const std::string& args) {
  // The line goes through a shell, and standard error is discarded.
  std::string cmd = std::string(AGENT_BINARY) + " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  int status = pclose(p);
  return {out, WEXITSTATUS(status)};
}
}  // namespace

TEST(CommandLine, OneArgumentIsACommandTwoOrNoneRunTheAgent) {
  EXPECT_EQ(parse({"-v"}), Command::PrintVersion);
  EXPECT_EQ(parse({"-version"}), Command::PrintVersion);
  EXPECT_EQ(parse({"--version"}), Command::PrintVersion);
  EXPECT_EQ(parse({"stop"}), Command::Stop);
  EXPECT_EQ(parse({"upgrade"}), Command::Upgrade);
  // Matching is exact: case and a leading space both matter.
  for (const char* other : {"-h", "--help", "?", "-V", "--Version", "version", "Stop", " stop"}) {
    EXPECT_EQ(parse({other}), Command::PrintUsage) << other;
  }
  EXPECT_EQ(parse({}), Command::RunAgent);
  // A second argument turns even a valid command into a normal run.
  EXPECT_EQ(parse({"stop", "now"}), Command::RunAgent);
}

TEST(CommandLine, BinaryPrintsVersionAndUsage) {
  EXPECT_EQ(runAgent("-v"), std::make_pair(std::string("1.1.5\n"), 0));
  const std::string usage =
      "Usage: agent [OPTION]\n"
      "  -v, --version      print agent version\n"
      "  -h, --help         display this help and exit\n"
      "  stop               send stop signal\n"
      "  upgrade            send upgrade signal\n";
  // The question mark is quoted because the shell could expand it to a one-character file name.
  for (const char* arg : {"-h", "--help", "'?'", "-V", "--Version", "version"}) {
    EXPECT_EQ(runAgent(arg), std::make_pair(usage, 0)) << arg;
  }
}
