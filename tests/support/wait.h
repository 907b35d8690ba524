#pragma once
// Waiting on a condition with a deadline, never on a fixed sleep.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace testsupport {

// Polls `condition` until it holds (true) or `timeout` passes (false).
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Short pauses first: most conditions hold within a few microseconds of the work.
  std::chrono::microseconds pause(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
  return true;
}

// A one-shot gate threads wait at until a test opens it. Used instead of std::latch, whose wait
// in GCC 12's libstdc++ for mingw-w64 can miss the wake-up and hang (seen under Wine).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // True once opened; false when `stop` is requested first, or after `timeout`, so a thread that
  // is never stopped fails its test instead of hanging it.
  bool wait(std::stop_token stop, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, stop, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

}  // namespace testsupport
