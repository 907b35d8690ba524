#pragma once
// Waiting on a condition with a deadline, never on a fixed sleep.
#include <chrono>
#include <thread>

namespace testsupport {

// Polls `condition` until it holds (true) or `timeout` passes (false).
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
