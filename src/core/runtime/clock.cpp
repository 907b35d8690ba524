/*
 * Supplies time from the machine's clocks and builds sleeping on the virtual waitUntil(), so a
 * derived clock that overrides the wait also governs the sleeps.
 */
#include "core/runtime/clock.h"

#include "core/runtime/ticker.h"

namespace agent::runtime {

WallClock::time_point Clock::now() const {
  return WallClock::now();
}

SteadyClock::time_point Clock::steadyNow() const {
  return SteadyClock::now();
}

std::chrono::milliseconds Clock::duration(Wait w) const {
  return runtime::duration(w);
}

bool Clock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                      std::stop_token stop, SteadyClock::time_point deadline,
                      const std::function<bool()>& ready) const {
  // The largest time point means no deadline, so it takes the untimed wait and never enters
  // deadline arithmetic.
  if (deadline == SteadyClock::time_point::max()) return cv.wait(lock, stop, ready);
  return cv.wait_until(lock, stop, deadline, ready);
}

bool Clock::sleepUntil(std::stop_token stop, SteadyClock::time_point deadline) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nobody else can notify this local variable and the condition never holds, so only the deadline
  // or a stop request ends the wait.
  waitUntil(lock, cv, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

Ticker Clock::ticker(SteadyClock::duration period) const {
  return Ticker(*this, period);
}

const Clock& systemClock() {
  static const Clock clock;
  return clock;
}

}  // namespace agent::runtime
