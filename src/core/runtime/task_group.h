#pragma once
// A small fixed pool of workers for short tasks (a heartbeat send, a download, a plug-in run), so
// short work never costs a thread per item. Tasks queue without bound only up to `maxQueued`;
// post() reports a full queue instead of growing memory.
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "core/runtime/channel.h"

namespace agent::runtime {

class TaskGroup {
 public:
  TaskGroup(std::size_t workers, std::size_t maxQueued);
  ~TaskGroup();  // finishes the running tasks, drops the queued ones, joins
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `task`; false when the queue is full (the task is not run).
  bool post(std::function<void()> task);

 private:
  Channel<std::function<void()>> queue_;
  std::vector<std::jthread> workers_;
};

}  // namespace agent::runtime
