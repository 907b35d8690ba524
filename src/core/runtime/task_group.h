#pragma once
// A small pool of workers for short tasks (a heartbeat send, a download, a plug-in run), so short
// work never costs a thread per item. Workers start only when a task finds none free, up to
// `workers`, and then stay: a group that is never used costs no thread. Tasks queue without bound
// only up to `maxQueued`; post() reports a full queue instead of growing memory.
#include <cstddef>
#include <functional>
#include <mutex>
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

  // The workers started so far.
  std::size_t threads() const;
  // The workers free to take a task now.
  std::size_t idle() const;

 private:
  void work(std::stop_token stop);

  const std::size_t maxWorkers_;
  Channel<std::function<void()>> queue_;
  mutable std::mutex mu_;    // guards what follows
  std::size_t waiting_ = 0;  // queued tasks no worker has taken yet
  std::size_t idle_ = 0;     // workers waiting for a task
  std::vector<std::jthread> workers_;
};

}  // namespace agent::runtime
