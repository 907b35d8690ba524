#pragma once
// The operations of a task kind, which an execution's state machine calls.
#include <functional>
#include <optional>
#include <string>

#include "core/utils/text/errors.h"

namespace agent::assistant::task {

// How a kind's work reports its end: the exit code and the output text (none when the kind has
// none). Called at most once per Run, from any thread, possibly before Run returns; it never
// blocks, and a call after the execution is over is dropped.
using Completion = std::function<void(int exitCode, std::optional<std::string> output)>;

class TaskInterface {
 public:
  virtual ~TaskInterface() = default;
  // Each returns an error when the operation failed; the execution's state then stays.
  virtual utils::Result<void> Cancel() = 0;
  virtual utils::Result<void> CarryOn() = 0;
  virtual utils::Result<void> Pause() = 0;
  // Starts the work without waiting for it. On success `done` is called once when it ends; on
  // failure it is never called.
  virtual utils::Result<void> Run(Completion done) = 0;
};

}  // namespace agent::assistant::task
