#include "core/assistant/task/cron_job.h"

#include <algorithm>

namespace agent::assistant::task {

using std::chrono::sys_seconds;

CronJob::CronJob(runtime::EventLoop& loop, cron::Location location)
    : loop_(loop), location_(std::move(location)) {}

utils::Result<void> CronJob::AddFunc(std::string_view spec, std::function<void()> job) {
  auto schedule = cron::Parse(spec);
  if (!schedule) return std::unexpected(schedule.error());
  std::lock_guard lock(mu_);
  schedule_ = std::move(*schedule);
  job_ = std::move(job);
  return {};
}

void CronJob::Start() {
  {
    std::lock_guard lock(mu_);
    if (running_ || !schedule_) return;
    running_ = true;
  }
  armAfter(std::chrono::floor<std::chrono::seconds>(loop_.clock().now()));
}

void CronJob::Stop() {
  std::lock_guard lock(mu_);
  running_ = false;
}

bool CronJob::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void CronJob::armAfter(sys_seconds after) {
  std::optional<sys_seconds> next;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    next = schedule_->next(after, location_);
  }
  if (!next) return;  // a schedule that never fires again (say, the 30th of February)
  loop_.atWallTime(*next, [weak = weak_from_this(), at = *next] {
    if (auto self = weak.lock()) self->fire(at);
  });
}

void CronJob::fire(sys_seconds at) {
  std::function<void()> job;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    job = job_;
  }
  job();
  // After a long stall (a suspended host) the firings missed meanwhile are skipped, not caught up.
  const auto now = std::chrono::floor<std::chrono::seconds>(loop_.clock().now());
  armAfter(std::max(at, now));
}

}  // namespace agent::assistant::task
