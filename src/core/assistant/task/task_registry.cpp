#include "core/assistant/task/task_registry.h"

#include "core/assistant/task/task_state.h"
#include "core/logs/loggers.h"
#include "core/utils/text/json_writer.h"

namespace agent::assistant::task {

void Task::setCron(std::shared_ptr<CronJob> cron) {
  std::lock_guard lock(mu_);
  cron_ = std::move(cron);
}

bool Task::scheduled() const {
  std::lock_guard lock(mu_);
  return cron_ != nullptr;
}

void Task::pushTaskExec(TaskExecEntityPtr entity) {
  TaskExecEntityPtr evicted;
  {
    std::lock_guard lock(mu_);
    if (list_.size() > CRON_TASKEXEC_MAINTAIN_COUNT - 1) {
      logs::assistantLogger().debug("CRON_TASKEXEC_MAINTAIN_COUNT over");
      evicted = std::move(list_.back());
      list_.pop_back();
    }
    list_.push_front(std::move(entity));
  }
  // Outside the lock: stopping a command is a system call the reply need not wait for.
  if (evicted) (void)evicted->Cancel();
}

void Task::sendCancelEvent() {
  auto& log = logs::assistantLogger();
  std::shared_ptr<CronJob> cron;
  std::deque<TaskExecEntityPtr> list;
  {
    std::lock_guard lock(mu_);
    cron = cron_;
    list = list_;
    // A scheduled task is over from its cancel on, also when its newest run ended as the cancel
    // came (its kill then fails and the run completes normally).
    if (cron) canceled_ = true;
  }
  std::string described = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) described += ",";
    described += list[i]->describe();
  }
  described += "]";
  log.debug("Task get canceled now, TaskExecEntityList len is {}, {}", list.size(), described);
  if (cron) {
    log.debug("Is cron task been canceling");
    if (cron->running()) cron->Stop();
  }
  for (const auto& e : list) {
    if (!cron) {
      e->postEvent(EVENT_CANCEL);
    } else if (e->State() == STATE_RUNNING) {
      e->postEvent(EVENT_CANCEL);
    } else {
      e->setState(STATE_CANCELED);
    }
  }
}

std::string Task::getTaskState() const {
  TaskExecEntityPtr front;
  bool isScheduled;
  {
    std::lock_guard lock(mu_);
    isScheduled = cron_ != nullptr;
    if (isScheduled && canceled_) return std::string(STATE_CANCELED);
    if (!list_.empty()) front = list_.front();
  }
  if (!front) {
    logs::assistantLogger().error("t.TaskExecEntityList.Front() is nil");
    return std::string(STATE_RUNNING);
  }
  std::string state = front->State();
  if (!isScheduled) return state;
  return std::string(state == STATE_CANCELED ? STATE_CANCELED : STATE_RUNNING);
}

std::string Task::getTaskOutput() const {
  auto& log = logs::assistantLogger();
  TaskExecEntityPtr front;
  {
    std::lock_guard lock(mu_);
    if (!list_.empty()) front = list_.front();
  }
  if (!front) {
    log.warn("Task(ID-{}) list front is nil.", TaskPulled->TaskId);
    return {};
  }
  auto output = front->Output();
  if (!output) {
    log.warn("taskExecEntity.Output is nil, return empty output");
    return {};
  }
  log.debug("taskExecEntity.Output is: {}", utils::json::logSafe(*output));
  return std::move(*output);
}

std::vector<TaskExecEntityPtr> Task::executions() const {
  std::lock_guard lock(mu_);
  return {list_.begin(), list_.end()};
}

bool TaskMap::insertIfAbsent(const TaskPtr& task) {
  std::lock_guard lock(mu_);
  return tasks_.try_emplace(task->TaskPulled->InvocationId, task).second;
}

TaskPtr TaskMap::find(const std::string& invocationId) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(invocationId);
  return it == tasks_.end() ? nullptr : it->second;
}

void TaskMap::erase(const std::string& invocationId) {
  TaskPtr removed;
  std::lock_guard lock(mu_);
  auto it = tasks_.find(invocationId);
  if (it == tasks_.end()) return;
  removed = std::move(it->second);
  tasks_.erase(it);
}

bool TaskMap::eraseIfSame(const TaskPtr& task) {
  TaskPtr removed;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task->TaskPulled->InvocationId);
  if (it == tasks_.end() || it->second != task) return false;
  removed = std::move(it->second);
  tasks_.erase(it);
  return true;
}

std::vector<TaskPtr> TaskMap::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<TaskPtr> out;
  out.reserve(tasks_.size());
  for (const auto& [id, t] : tasks_) out.push_back(t);
  return out;
}

std::size_t TaskMap::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace agent::assistant::task
