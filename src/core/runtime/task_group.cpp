#include "core/runtime/task_group.h"

namespace agent::runtime {

TaskGroup::TaskGroup(std::size_t workers, std::size_t maxQueued) : queue_(maxQueued) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this](std::stop_token stop) {
      while (auto task = queue_.recv(stop)) {
        if (stop.stop_requested()) break;
        (*task)();
      }
    });
  }
}

TaskGroup::~TaskGroup() {
  for (auto& w : workers_) w.request_stop();
  queue_.close();
  workers_.clear();  // joins
}

bool TaskGroup::post(std::function<void()> task) {
  return queue_.try_send(std::move(task));
}

}  // namespace agent::runtime
