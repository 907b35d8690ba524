#pragma once
// A task's scheduler: one job whose firings are timed on the assistant's event loop in the
// schedules' zone. A firing only starts an execution, so a long-running execution never holds
// back the next firing.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/assistant/task/cron/location.h"
#include "core/assistant/task/cron/schedule.h"
#include "core/runtime/event_loop.h"
#include "core/utils/text/errors.h"

namespace agent::assistant::task {

class CronJob : public std::enable_shared_from_this<CronJob> {
 public:
  CronJob(runtime::EventLoop& loop, cron::Location location);

  // Sets the job and its schedule; an error naming the reason when the schedule is rejected (the
  // scheduler then has no job and never fires).
  utils::Result<void> AddFunc(std::string_view spec, std::function<void()> job);
  // Arms the first firing after now. Nothing without a job.
  void Start();
  // No firing after this returns (one running on the loop at that moment still ends).
  void Stop();
  bool running() const;

 private:
  void armAfter(std::chrono::sys_seconds after);
  void fire(std::chrono::sys_seconds at);

  runtime::EventLoop& loop_;
  const cron::Location location_;
  mutable std::mutex mu_;
  std::optional<cron::Schedule> schedule_;
  std::function<void()> job_;
  bool running_ = false;
};

}  // namespace agent::assistant::task
