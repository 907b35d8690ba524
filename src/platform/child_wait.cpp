/*
 * Turns a wait limit into a fixed deadline and measures each pass against it.
 */
#include "platform/child_wait.h"

#include <algorithm>
#include <climits>

namespace agent::platform {

WaitPasses::WaitPasses(std::optional<std::chrono::milliseconds> limit, Clock::time_point now) {
  if (limit) deadline_ = now + std::max(*limit, std::chrono::milliseconds(0));
}

int WaitPasses::nextPassMs(Clock::time_point now) {
  if (!deadline_) return -1;
  // Rounded up, so 0.4 ms left gives a 1 ms pass, not the last one.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now).count();
  lastPass_ = left <= 0;
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace agent::platform
