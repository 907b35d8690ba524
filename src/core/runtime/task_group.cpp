/*
 * Runs queued tasks on workers started on demand. post() queues a task and adds a worker when
 * waiting_ exceeds idle_, and work() takes tasks until it receives none or sees a stop request.
 */
#include "core/runtime/task_group.h"

namespace agent::runtime {

TaskGroup::TaskGroup(std::size_t workers, std::size_t maxQueued)
    : maxWorkers_(workers), queue_(maxQueued) {
  workers_.reserve(workers);
}

TaskGroup::~TaskGroup() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    // Taken out so the join runs without mu_, which a worker needs for its counts before it can
    // return.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.request_stop();
  queue_.close();
  workers.clear();  // joins
}

void TaskGroup::work(std::stop_token stop) {
  while (true) {
    auto task = queue_.recv(stop);
    {
      std::lock_guard lock(mu_);
      --idle_;
      if (task) --waiting_;
    }
    if (!task || stop.stop_requested()) return;
    (*task)();
    std::lock_guard lock(mu_);
    ++idle_;
  }
}

bool TaskGroup::post(std::function<void()> task) {
  // Held across the send and the count: a worker that receives the task at once still blocks on
  // mu_ before --waiting_, so the count cannot drop below zero.
  std::lock_guard lock(mu_);
  if (!queue_.try_send(std::move(task))) return false;
  ++waiting_;
  if (waiting_ > idle_ && workers_.size() < maxWorkers_) {
    ++idle_;  // counted before it runs, so the next post sees it
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
  return true;
}

std::size_t TaskGroup::threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

std::size_t TaskGroup::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace agent::runtime
