#pragma once
// The agent's one source of time: the monotonic and wall clocks, waits that a stop request
// interrupts, the durations table and the tickers built on them. Nothing else in the agent reads
// a system clock or sleeps, so a test hands every part one clock that it moves by hand.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "core/runtime/durations.h"

namespace agent::runtime {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

class Ticker;

class Clock {
 public:
  virtual ~Clock() = default;

  // The wall clock: what is written on the wire and in files, and what data ages are taken from.
  virtual WallClock::time_point now() const;
  // The monotonic clock every deadline, period and interval is measured on.
  virtual SteadyClock::time_point steadyNow() const;
  // The scaled duration of `w` (the durations table).
  virtual std::chrono::milliseconds duration(Wait w) const;

  // The one wait on time. With `lock` held on the mutex `cv` is used with, waits until `ready()`
  // holds (checked when `cv` is notified), `deadline` passes on steadyNow()'s scale, or `stop` is
  // requested. Returns ready(), evaluated with the lock held. SteadyClock::time_point::max()
  // waits without a deadline.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         std::stop_token stop, SteadyClock::time_point deadline,
                         const std::function<bool()>& ready) const;

  // Sleeps until `deadline` (or for `d`, or the duration of `w`); false when `stop` was
  // requested first.
  bool sleepUntil(std::stop_token stop, SteadyClock::time_point deadline) const;
  bool sleepFor(std::stop_token stop, SteadyClock::duration d) const {
    return sleepUntil(stop, steadyNow() + d);
  }
  bool sleep(std::stop_token stop, Wait w) const { return sleepFor(stop, duration(w)); }

  // A ticker on this clock whose first tick falls one `period` from now.
  Ticker ticker(SteadyClock::duration period) const;
};

// The machine's clocks.
const Clock& systemClock();

}  // namespace agent::runtime
