#pragma once
// The request log: every request is appended once, in arrival order; readers get copies.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsim/types.h"
#include "core/utils/text/errors.h"

namespace cloudsim {

class Recorder {
 public:
  // Keep only the `limit` most recent requests (0: all); older ones are dropped as new ones come.
  explicit Recorder(std::size_t limit = 0) : limit_(limit) {}

  // Stores `r` with the next sequence number, wakes waiters and returns the number.
  std::uint64_t add(Recorded r);

  std::vector<Recorded> all() const;
  std::vector<Recorded> matching(const Predicate& pred) const;
  void clear();

  // The first recorded request (earlier ones included) that satisfies `pred`, waiting on a
  // condition variable until one arrives or `deadline` passes.
  std::optional<Recorded> waitFor(const Predicate& pred,
                                  std::chrono::steady_clock::time_point deadline) const;
  // The first `count` matching requests, or what had matched by `deadline` (fewer).
  std::vector<Recorded> waitForCount(const Predicate& pred, std::size_t count,
                                     std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::size_t limit_;
  std::deque<Recorded> records_;  // ascending seq
  std::uint64_t nextSeq_ = 1;
};

// Decompresses a whole gzip text (one or more members).
agent::utils::Result<std::string> gunzip(std::string_view compressed);

}  // namespace cloudsim
