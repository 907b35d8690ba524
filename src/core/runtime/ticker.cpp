#include "core/runtime/ticker.h"

#include <condition_variable>
#include <mutex>

namespace agent::runtime {

TickSchedule::TickSchedule(SteadyClock::time_point start, SteadyClock::duration period)
    : period_(period.count() > 0 ? period : SteadyClock::duration(1)), next_(start + period_) {}

SteadyClock::time_point TickSchedule::take(SteadyClock::time_point now) {
  SteadyClock::time_point tick = next_;
  if (now >= next_) {
    next_ += period_ * ((now - next_) / period_ + 1);
  }
  return tick;
}

Ticker::Ticker(SteadyClock::duration period) : schedule_(SteadyClock::now(), period) {}

bool Ticker::wait(std::stop_token stop) {
  auto now = SteadyClock::now();
  if (now < schedule_.due()) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (cv.wait_until(lock, stop, schedule_.due(), [] { return false; })) return false;
    if (stop.stop_requested()) return false;
    now = SteadyClock::now();
    if (now < schedule_.due()) now = schedule_.due();
  }
  schedule_.take(now);
  return !stop.stop_requested();
}

bool sleepFor(std::stop_token stop, SteadyClock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace agent::runtime
