#pragma once
// The tests' one clock: time moves only when the test moves it. Every wait of the agent goes
// through Clock::waitUntil, so a test can see who waits and until when, and move time to the next
// deadline instead of sleeping.
//
//   testsupport::ManualClock clock;
//   agent::runtime::EventLoop loop(clock);
//   loop.after(10s, [&] { fired = true; });
//   ASSERT_TRUE(clock.advanceToNextDeadline());  // the loop wakes at its timer's time
//
// Durations of the table are the real (unscaled) ones unless a test sets them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/runtime/clock.h"

namespace testsupport {

class ManualClock : public agent::runtime::Clock {
 public:
  using Steady = agent::runtime::SteadyClock;
  using Wall = agent::runtime::WallClock;

  // Starts at `wall` (2026-01-01T00:00:00Z unless given); the steady time starts at an arbitrary
  // point and moves only with advance().
  explicit ManualClock(std::optional<Wall::time_point> wall = std::nullopt);

  Wall::time_point now() const override;
  Steady::time_point steadyNow() const override;
  std::chrono::milliseconds duration(agent::runtime::Wait w) const override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, Steady::time_point deadline,
                 const std::function<bool()>& ready) const override;

  // Moves both clocks forward by `d` and wakes every wait whose deadline has come.
  void advance(Steady::duration d);
  // Sets the wall clock alone (a clock set forward or back); the steady clock does not move.
  void setWall(Wall::time_point wall);
  // Makes every duration of the table `d`, or one of them.
  void setDurations(std::chrono::milliseconds d);
  void setDuration(agent::runtime::Wait w, std::chrono::milliseconds d);
  // When on, a timed wait that begins (and is not stopped already) moves time to its deadline at
  // once, as if it had lasted exactly its length: for code a test calls on its own thread.
  void setAutoAdvance(bool on);

  // Waits (real time, at most `timeout`) until at least `n` waits with a deadline still ahead
  // are under way, then moves time to the earliest of those deadlines. A wait whose deadline has
  // come (one that is waking from the last move) does not count, so calling this again after a
  // wait ended moves to the next one. False on time-out.
  bool advanceToNextDeadline(std::size_t n = 1,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits (real time, at most `timeout`) until at least `n` waits are under way, with or without
  // a deadline. False on time-out.
  bool awaitWaiters(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // How long each timed wait asked for when it began, in the order they began.
  std::vector<Steady::duration> waits() const;
  // Waits under way now.
  std::size_t waiters() const;
  // Waits begun since the clock was made, with or without a deadline; and a wait (real time, at
  // most `timeout`) until at least `n` have begun, false on time-out. A thread that time woke
  // has served its turn once it begins its next wait.
  std::size_t waitsBegun() const;
  bool awaitWaitsBegun(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable_any* cv;
    Steady::time_point deadline;
  };
  void wakeAll() const;
  void countBegun() const;
  bool aheadLocked(const Waiter* w) const;
  std::size_t timedWaitersLocked() const;

  mutable std::mutex mu_;  // guards everything below but notifyMu_
  mutable std::condition_variable changed_;
  // Mutable: an auto-advancing wait moves time from inside the const wait.
  mutable Steady::time_point steady_;
  mutable Wall::time_point wall_;
  std::optional<std::chrono::milliseconds> all_;
  std::map<agent::runtime::Wait, std::chrono::milliseconds> each_;
  bool autoAdvance_ = false;
  mutable std::vector<Waiter*> waiters_;
  mutable std::vector<Steady::duration> waits_;
  mutable std::size_t begun_ = 0;
  // Held while waking waits, so a waiter cannot leave (and its mutex and condition go) meanwhile.
  mutable std::mutex notifyMu_;
};

}  // namespace testsupport
