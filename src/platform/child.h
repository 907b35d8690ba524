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
  // argv[0] is the program, run directly (no shell, no search of PATH); a relative program path is
  // taken relative to workingDirectory when that is set.
  std::vector<std::string> argv;
  std::string workingDirectory;       // empty: inherit the agent's
  std::vector<std::string> extraEnv;  // "NAME=value" over the agent's environment; a later
                                      // entry replaces an earlier one of the same name
  // What is kept of each stream. Past its cap a stream is read and dropped at a bounded pace, so
  // a child that writes without pause is slowed by its full pipe rather than spinning the
  // agent. 0: the stream goes to the null device and nothing is read.
  std::size_t maxStdoutBytes = 1 << 20;
  std::size_t maxStderrBytes = 1 << 20;
};

struct ChildResult {
  int exitCode = -1;    // -1 when ended by a signal (or its status was taken by another waiter)
  bool killed = false;  // ended by a signal (by kill() or any other)
  std::string stdoutText;
  std::string stderrText;
};

// The child starts with an empty standard input, an empty signal mask, default signal handling and
// no descriptor of the agent but the two output pipes. It leads a process group of its own, so
// kill() reaches what it started too (unless that left the group itself).
//
// One thread at a time may call wait(); kill() may be called from any thread, also while another
// thread waits. The child is reaped as soon as wait() sees its end, and then holds no descriptor;
// a kill() after that sends nothing, so it can never reach an unrelated process that reused the
// id.
class Child {
 public:
  // The error text says why the program could not be started (not found, not executable, working
  // directory missing, ...); nothing is left running then.
  static std::expected<std::unique_ptr<Child>, std::string> start(const ChildOptions& options);
  // A child still running is killed with its group; either way nothing is left behind as a zombie.
  // What a child that ended by itself left running in the background is left alone.
  virtual ~Child() = default;
  virtual int pid() const = 0;
  // Waits at most `limit` (forever when empty; zero only looks), reading the outputs meanwhile, so
  // a child never stalls on a full pipe. Empty while the child still runs. Once it has ended: the
  // result, the same on every later call. Output is what the child and its group wrote up to its
  // end; what a background process writes afterwards is not collected.
  virtual std::optional<ChildResult> wait(std::optional<std::chrono::milliseconds> limit) = 0;
  // Ends the child and its process group at once; a wait() then returns promptly with killed set.
  // An error when the child had already ended (nothing is sent then).
  virtual std::expected<void, std::string> kill() = 0;
};

}  // namespace agent::platform
