#pragma once
// A drift-free periodic ticker. Ticks fall at start + k * period (k >= 1). While the owner is busy
// serving a tick, at most one further tick is held for it; any others that fall in that time are
// dropped, so a slow tick never causes a burst afterwards.
#include <chrono>
#include <stop_token>

#include "core/runtime/clock.h"

namespace agent::runtime {

// The pure schedule behind Ticker.
class TickSchedule {
 public:
  TickSchedule(SteadyClock::time_point start, SteadyClock::duration period);

  // The time the next tick falls (or fell) due.
  SteadyClock::time_point due() const { return next_; }

  // Consumes the tick that is due at or before `now`: returns its time and moves the schedule
  // to the first tick strictly after `now` (ticks in between are dropped). Requires now >= due().
  SteadyClock::time_point take(SteadyClock::time_point now);

 private:
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

class Ticker {
 public:
  // The first tick falls one `period` after now on `clock`.
  Ticker(const Clock& clock, SteadyClock::duration period);

  // Waits for the next tick (returns at once if one is held). False when `stop` was requested.
  bool wait(std::stop_token stop);

 private:
  const Clock* clock_;
  TickSchedule schedule_;
};

}  // namespace agent::runtime
