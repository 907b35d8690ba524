#include "core/runtime/clock.h"

#include "core/runtime/ticker.h"

namespace agent::runtime {

std::chrono::system_clock::time_point Clock::now() const {
  return std::chrono::system_clock::now();
}

bool Clock::sleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) const {
  return runtime::sleepFor(stop, d);
}

std::chrono::milliseconds Clock::duration(Wait w) const {
  return runtime::duration(w);
}

const Clock& systemClock() {
  static const Clock clock;
  return clock;
}

}  // namespace agent::runtime
