/*
 * Runs posted and timed work one piece at a time on a single thread. post() appends to ready_,
 * while after() and atWallTime() turn their time into a steady due time and add to timers_. run()
 * moves due timers to the back of ready_, runs the front piece with mu_ released, and otherwise
 * sleeps until the next due time or a notification. stop() joins that thread before it empties
 * both containers; mu_ guards them, seq_ and stopped_.
 */
#include "core/runtime/event_loop.h"

#include <utility>

namespace agent::runtime {

EventLoop::EventLoop(const Clock& clock)
    : clock_(clock), thread_([this](std::stop_token stop) { run(stop); }) {}

EventLoop::~EventLoop() {
  stop();
}

void EventLoop::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  // Work dropped here may own objects whose destructors post again: take it out first.
  std::deque<Work> ready;
  decltype(timers_) timers;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the swaps, so a concurrent post either lands in the containers
    // taken out here or sees the flag and is dropped.
    stopped_ = true;
    ready.swap(ready_);
    timers.swap(timers_);
  }
}

void EventLoop::post(Work work) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    ready_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void EventLoop::after(SteadyClock::duration delay, Work work) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    addTimerLocked(clock_.steadyNow() + delay,
                   Timer{WallClock::time_point::min(), std::move(work)});
  }
  wake_.notify_one();
}

void EventLoop::atWallTime(WallClock::time_point when, Work work) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    auto due =
        clock_.steadyNow() + std::chrono::duration_cast<SteadyClock::duration>(when - clock_.now());
    addTimerLocked(due, Timer{when, std::move(work)});
  }
  wake_.notify_one();
}

std::size_t EventLoop::pending() const {
  std::lock_guard lock(mu_);
  return ready_.size() + timers_.size();
}

void EventLoop::addTimerLocked(SteadyClock::time_point due, Timer t) {
  timers_.emplace(std::make_pair(due, seq_++), std::move(t));
}

void EventLoop::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Timers that fell due join the queue in due order, behind what was posted before.
    const auto now = clock_.steadyNow();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      auto node = timers_.extract(timers_.begin());
      Timer& t = node.mapped();
      const auto wallNow = clock_.now();
      // If the wall clock was set back 10 s during the wait, wallNow is 10 s short of t.wall, so
      // the timer goes back in at now + 10 s.
      if (t.wall != WallClock::time_point::min() && wallNow < t.wall) {
        auto rest = std::chrono::duration_cast<SteadyClock::duration>(t.wall - wallNow);
        addTimerLocked(now + rest, std::move(t));
        continue;
      }
      ready_.push_back(std::move(t.work));
    }
    if (!ready_.empty()) {
      Work work = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // whatever it owned goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (timers_.empty()) {
      clock_.waitUntil(lock, wake_, stop, SteadyClock::time_point::max(),
                       [&] { return !ready_.empty() || !timers_.empty(); });
    } else {
      const auto due = timers_.begin()->first.first;
      // A new timer ends the wait only if it is due earlier than the one slept for. Reading
      // begin() needs no empty check, as only this thread removes timers until stop() has joined
      // it.
      clock_.waitUntil(lock, wake_, stop, due,
                       [&] { return !ready_.empty() || timers_.begin()->first.first < due; });
    }
  }
}

}  // namespace agent::runtime
