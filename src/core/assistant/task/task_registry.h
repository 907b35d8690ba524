#pragma once
// The task registry: every task the server handed out, by invocation id, with its executions,
// until the server has taken note of its final state. Lock order: the registry, then a task, then
// an execution; nothing takes the registry while holding a task.
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/assistant/task/cron_job.h"
#include "core/assistant/task/model/task_pulled.h"
#include "core/assistant/task/task_exec_entity.h"

namespace agent::assistant::task {

// Executions kept per task; the oldest beyond this is stopped and dropped.
inline constexpr std::size_t CRON_TASKEXEC_MAINTAIN_COUNT = 10;

class Task {
 public:
  explicit Task(TaskPulledPtr pulled) : TaskPulled(std::move(pulled)) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const TaskPulledPtr TaskPulled;

  // A task with a schedule has a scheduler, even one that rejected the schedule.
  void setCron(std::shared_ptr<CronJob> cron);
  bool scheduled() const;

  // Puts `entity` first; with 10 or more already, the oldest is cancelled directly (its command
  // stopped, not through its machine) and dropped.
  void pushTaskExec(TaskExecEntityPtr entity);
  // Stops the scheduler, then cancels every execution: for a scheduled task, running ones get
  // "EVENT_CANCEL" and every other one is set to "CANCELED" directly; otherwise every execution
  // gets "EVENT_CANCEL".
  void sendCancelEvent();
  // What the reply reports, from the newest execution; a scheduled task reports "CANCELED" from
  // its cancel on, whatever its newest execution did after.
  std::string getTaskState() const;
  std::string getTaskOutput() const;

  // Newest first.
  std::vector<TaskExecEntityPtr> executions() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<CronJob> cron_;
  bool canceled_ = false;  // a scheduled task that has been cancelled
  std::deque<TaskExecEntityPtr> list_;
};

using TaskPtr = std::shared_ptr<Task>;

class TaskMap {
 public:
  // Registers `task` unless its invocation id is registered already (checked and inserted under
  // one holding of the lock); false then, and the registered task stays as it was.
  bool insertIfAbsent(const TaskPtr& task);
  TaskPtr find(const std::string& invocationId) const;
  void erase(const std::string& invocationId);
  // Removes the entry of `task`'s invocation id only while it is still `task` itself: a task
  // registered again under the same id since is left alone. True when it was removed.
  bool eraseIfSame(const TaskPtr& task);
  std::vector<TaskPtr> snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, TaskPtr> tasks_;
};

}  // namespace agent::assistant::task
