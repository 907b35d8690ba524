#pragma once
// Child processes for plug-ins and remote shell tasks: started with a working directory and an
// environment, standard output and error captured (bounded), killable, with an exit code.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace agent::platform {

struct ChildOptions {
  std::vector<std::string> argv;           // argv[0] is the program; run directly, no shell
  std::string workingDirectory;            // empty: inherit
  std::vector<std::string> extraEnv;       // "NAME=value" added to the agent's environment
  std::size_t maxCapturedBytes = 1 << 20;  // per stream; the rest is read and dropped
};

struct ChildResult {
  int exitCode = -1;  // -1 when killed by a signal
  bool killed = false;
  std::string stdoutText;
  std::string stderrText;
};

class Child {
 public:
  // The error text says why the program could not be started.
  static std::expected<std::unique_ptr<Child>, std::string> start(const ChildOptions& options);
  virtual ~Child() = default;
  virtual int pid() const = 0;
  // Waits at most `limit` (forever when empty); empty result when still running.
  virtual std::optional<ChildResult> wait(std::optional<std::chrono::milliseconds> limit) = 0;
  // Ends the child (and what it started) at once.
  virtual void kill() = 0;
};

}  // namespace agent::platform
