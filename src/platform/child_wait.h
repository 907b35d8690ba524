#pragma once
// The time rule of Child::wait(), shared by the platform implementations: a wait with a limit
// blocks in passes until the limit is spent, and then makes one more pass that only looks, so a
// caller that only ever looks (a zero limit) still keeps the child's pipes moving.
#include <chrono>
#include <optional>

namespace agent::platform {

class WaitPasses {
 public:
  using Clock = std::chrono::steady_clock;

  // `limit` empty: without end. A negative limit counts as zero.
  WaitPasses(std::optional<std::chrono::milliseconds> limit, Clock::time_point now);

  // True once the pass that only looks has been handed out.
  bool over() const { return lastPass_; }
  // How long the next pass may block at `now`: -1 without end, else 0 to INT_MAX milliseconds.
  // A pass of 0 is the last one.
  int nextPassMs(Clock::time_point now);

 private:
  std::optional<Clock::time_point> deadline_;
  bool lastPass_ = false;
};

}  // namespace agent::platform
