#pragma once
// Time as the services see it: the wall clock, interruptible waits and the durations table.
// The real clock is stateless; tests hand services one with shorter waits or a fixed time.
#include <chrono>
#include <stop_token>

#include "core/runtime/durations.h"

namespace agent::runtime {

class Clock {
 public:
  virtual ~Clock() = default;

  virtual std::chrono::system_clock::time_point now() const;
  // Waits `d` unless `stop` is requested first; false if it was.
  virtual bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) const;
  // The scaled duration of `w` (the durations table).
  virtual std::chrono::milliseconds duration(Wait w) const;

  // Sleeps the duration of `w`; false when stopped first.
  bool sleep(std::stop_token stop, Wait w) const { return sleepFor(stop, duration(w)); }
};

// The real clock.
const Clock& systemClock();

}  // namespace agent::runtime
