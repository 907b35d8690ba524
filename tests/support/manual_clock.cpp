/*
 * Simulates time for code that waits on condition variables. Each wait registers itself with its
 * deadline, then sleeps until its condition holds, the simulated time reaches the deadline or a
 * stop is requested. Moving time changes the clocks first and wakes the registered waits
 * afterwards, so they check again against the new time. One mutex guards the state, and a second
 * keeps a wait registered while it is being woken.
 */
#include "support/manual_clock.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace testsupport {

namespace {
// 2026-01-01T00:00:00Z
constexpr ManualClock::Wall::time_point START_WALL{std::chrono::seconds(1767225600)};
}  // namespace

ManualClock::ManualClock(std::optional<Wall::time_point> wall)
    : steady_(Steady::time_point{} + 1000h), wall_(wall.value_or(START_WALL)) {}

ManualClock::Wall::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

ManualClock::Steady::time_point ManualClock::steadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

// A duration set for `w` wins over the one set for all, whichever was set first; with neither, the
// real one applies.
std::chrono::milliseconds ManualClock::duration(agent::runtime::Wait w) const {
  std::lock_guard lock(mu_);
  if (auto it = each_.find(w); it != each_.end()) return it->second;
  if (all_) return *all_;
  return Clock::duration(w);
}

bool ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            std::stop_token stop, Steady::time_point deadline,
                            const std::function<bool()>& ready) const {
  countBegun();
  // Lives on this call's stack, so it must be out of waiters_ before the call returns.
  Waiter self{lock.mutex(), &cv, deadline};
  // Registered before the first check: advance() moves time before it wakes the waiters it
  // knows, so either this wait sees the new time or it is woken.
  lock.unlock();
  bool jumped = false;
  {
    std::lock_guard g(mu_);
    waiters_.push_back(&self);
    // The largest time point means no deadline: such a wait is registered but leaves no entry in
    // waits_.
    if (deadline != Steady::time_point::max()) {
      waits_.push_back(deadline - steady_);
      // With 3 s left to the deadline, both clocks move 3 s and the wait below ends on its first
      // check.
      if (autoAdvance_ && !stop.stop_requested() && deadline > steady_) {
        wall_ += std::chrono::duration_cast<Wall::duration>(deadline - steady_);
        steady_ = deadline;
        jumped = true;
      }
    }
  }
  changed_.notify_all();
  // Others whose deadlines the jump passed wake too.
  if (jumped) wakeAll();
  lock.lock();
  // The check takes mu_ while the caller's mutex is held, so no code here may take them in the
  // reverse order.
  cv.wait(lock, stop, [&] { return ready() || steadyNow() >= deadline; });
  // wakeAll() locks this mutex while holding notifyMu_; keeping it while asking for notifyMu_
  // below could deadlock.
  lock.unlock();
  {
    std::scoped_lock g(notifyMu_, mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  }
  changed_.notify_all();
  lock.lock();
  // Asked again under the caller's lock, so a wait ended by its deadline or a stop still returns
  // true if the condition holds by now.
  return ready();
}

void ManualClock::countBegun() const {
  {
    std::lock_guard g(mu_);
    ++begun_;
  }
  changed_.notify_all();
}

std::size_t ManualClock::waitsBegun() const {
  std::lock_guard g(mu_);
  return begun_;
}

bool ManualClock::awaitWaitsBegun(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock g(mu_);
  return changed_.wait_for(g, timeout, [&] { return begun_ >= n; });
}

void ManualClock::wakeAll() const {
  std::lock_guard n(notifyMu_);
  std::vector<Waiter*> waiters;
  {
    // Copied so that mu_ is free before any waiter's mutex is taken; a waiter holds its own mutex
    // when it asks for mu_.
    std::lock_guard g(mu_);
    waiters = waiters_;
  }
  for (Waiter* w : waiters) {
    // Taking the waiter's mutex orders this wake after its check of the time.
    { std::lock_guard g(*w->mutex); }
    w->cv->notify_all();
  }
}

void ManualClock::advance(Steady::duration d) {
  {
    std::lock_guard g(mu_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<Wall::duration>(d);
  }
  wakeAll();
}

void ManualClock::setWall(Wall::time_point wall) {
  {
    std::lock_guard g(mu_);
    wall_ = wall;
  }
  // Deadlines are steady times and have not moved, but a condition that reads the wall clock may
  // now hold.
  wakeAll();
}

void ManualClock::setDurations(std::chrono::milliseconds d) {
  std::lock_guard g(mu_);
  all_ = d;
}

void ManualClock::setDuration(agent::runtime::Wait w, std::chrono::milliseconds d) {
  std::lock_guard g(mu_);
  each_[w] = d;
}

void ManualClock::setAutoAdvance(bool on) {
  std::lock_guard g(mu_);
  autoAdvance_ = on;
}

// A deadline equal to the present time is no longer ahead. Call with mu_ held.
bool ManualClock::aheadLocked(const Waiter* w) const {
  return w->deadline != Steady::time_point::max() && w->deadline > steady_;
}

std::size_t ManualClock::timedWaitersLocked() const {
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [&](Waiter* w) { return aheadLocked(w); }));
}

bool ManualClock::advanceToNextDeadline(std::size_t n, std::chrono::milliseconds timeout) {
  Steady::duration step{};
  {
    std::unique_lock g(mu_);
    if (!changed_.wait_for(g, timeout, [&] { return timedWaitersLocked() >= n; })) return false;
    // A wait whose deadline has come is leaving already; moving time to it would move nothing.
    auto next = Steady::time_point::max();
    // With deadlines 5 s and 8 s ahead, the step is 5 s; once the first wait is over, the next
    // call moves the other 3 s.
    for (Waiter* w : waiters_) {
      if (aheadLocked(w)) next = std::min(next, w->deadline);
    }
    step = next - steady_;
  }
  // Called after mu_ is released, since advance() locks it itself.
  advance(step);
  return true;
}

bool ManualClock::awaitWaiters(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock g(mu_);
  return changed_.wait_for(g, timeout, [&] { return waiters_.size() >= n; });
}

std::vector<ManualClock::Steady::duration> ManualClock::waits() const {
  std::lock_guard g(mu_);
  return waits_;
}

std::size_t ManualClock::waiters() const {
  std::lock_guard g(mu_);
  return waiters_.size();
}

}  // namespace testsupport
