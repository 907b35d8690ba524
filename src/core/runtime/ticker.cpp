/*
 * Computes periodic due times in TickSchedule and has Ticker sleep until each one, consuming it
 * with take().
 */
#include "core/runtime/ticker.h"

namespace agent::runtime {

TickSchedule::TickSchedule(SteadyClock::time_point start, SteadyClock::duration period)
    : period_(period.count() > 0 ? period : SteadyClock::duration(1)), next_(start + period_) {}

SteadyClock::time_point TickSchedule::take(SteadyClock::time_point now) {
  SteadyClock::time_point tick = next_;
  if (now >= next_) {
    // With period 10, next_ 20 and now 47, 27 / 10 + 1 = 3 periods are added: next_ becomes 50 and
    // the ticks at 30 and 40 are dropped.
    next_ += period_ * ((now - next_) / period_ + 1);
  }
  return tick;
}

Ticker::Ticker(const Clock& clock, SteadyClock::duration period)
    : clock_(&clock), schedule_(clock.steadyNow(), period) {}

bool Ticker::wait(std::stop_token stop) {
  auto now = clock_->steadyNow();
  if (now < schedule_.due()) {
    if (!clock_->sleepUntil(stop, schedule_.due())) return false;
    now = clock_->steadyNow();
    if (now < schedule_.due()) now = schedule_.due();
  }
  schedule_.take(now);
  return !stop.stop_requested();
}

}  // namespace agent::runtime
