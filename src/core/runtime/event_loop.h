#pragma once
// One thread that runs short pieces of work one after another, soon or at a time, so many small
// state machines and schedules share a thread instead of each holding one. Work must not block:
// what waits on the outside world belongs on a thread of its own (ThreadSet) and posts its result
// back here.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/runtime/clock.h"

namespace agent::runtime {

class EventLoop {
 public:
  using Work = std::function<void()>;

  explicit EventLoop(const Clock& clock);  // starts the thread
  ~EventLoop();                            // stop()

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `work` soon, after the work posted before it. Safe from any thread, the loop's own
  // included.
  void post(Work work);
  // Runs `work` once `delay` has passed on the clock's steady time (at once for zero or less).
  void after(std::chrono::steady_clock::duration delay, Work work);
  // Runs `work` once the wall clock has reached `when`. The wait runs on the steady clock and is
  // re-armed when the wall clock is still behind at its end (a clock set back), so the work never
  // runs early; a clock set forward makes it run late by at most that step.
  void atWallTime(std::chrono::system_clock::time_point when, Work work);

  // Ends the thread once the piece running now returns, and drops what has not run. Work posted
  // afterwards is dropped too, so an owner can stop the loop before what its work touches goes.
  void stop();

  // The clock its timers run on.
  const Clock& clock() const { return clock_; }

  // Pieces posted or timed that have not run yet.
  std::size_t pending() const;

 private:
  struct Timer {
    std::chrono::system_clock::time_point wall;  // min() for a steady-only timer
    Work work;
  };
  void run(std::stop_token stop);
  void addTimerLocked(std::chrono::steady_clock::time_point due, Timer t);

  mutable std::mutex mu_;
  const Clock& clock_;
  std::condition_variable_any wake_;
  std::deque<Work> ready_;
  // Keyed by due time and a sequence number, so timers due at the same time keep their order.
  std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, Timer> timers_;
  std::uint64_t seq_ = 0;
  bool stopped_ = false;
  std::jthread thread_;  // last: started once the members above exist
};

}  // namespace agent::runtime
