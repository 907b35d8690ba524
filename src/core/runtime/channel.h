#pragma once
// Bounded multi-producer, multi-consumer queue. Capacity 0 is a rendezvous channel: a send
// completes only when a receiver takes the value. close() wakes every waiter; after it, sends fail
// and receives drain what is left, then fail.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/runtime/clock.h"

namespace agent::runtime {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Blocks while full. Returns false if the channel is (or becomes) closed.
  bool send(T value) { return send(std::move(value), std::stop_token{}); }

  // Like send(), but also gives up (returning false, the value dropped) when `stop` is requested.
  bool send(T value, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (capacity_ == 0) {
      // Rendezvous: wait for a waiting receiver that has no value yet.
      notFull_.wait(lock, stop, [&] { return closed_ || waitingReceivers_ > items_.size(); });
      if (closed_ || stop.stop_requested()) return false;
      items_.push_back(std::move(value));
      notEmpty_.notify_one();
      return true;
    }
    notFull_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_ || stop.stop_requested()) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Never blocks. Returns false when full (or closed); the value is dropped.
  bool try_send(T value) {
    std::lock_guard lock(mu_);
    std::size_t limit = capacity_ == 0 ? waitingReceivers_ : capacity_;
    if (closed_ || items_.size() >= limit) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Blocks while empty. Empty optional once closed and drained.
  std::optional<T> recv() { return recv(std::stop_token{}); }

  // Like recv(), but also returns empty when `stop` is requested.
  std::optional<T> recv(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!items_.empty()) return popLocked();
    ++waitingReceivers_;
    notFull_.notify_one();  // a rendezvous sender may now proceed
    notEmpty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    --waitingReceivers_;
    return popLocked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  // Like recv(), but also returns empty once `timeout` has passed on `clock`.
  std::optional<T> recv_for(const Clock& clock, SteadyClock::duration timeout,
                            std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!items_.empty()) return popLocked();
    ++waitingReceivers_;
    notFull_.notify_one();  // a rendezvous sender may now proceed
    clock.waitUntil(lock, notEmpty_, stop, clock.steadyNow() + timeout,
                    [&] { return closed_ || !items_.empty(); });
    --waitingReceivers_;
    return popLocked();
  }
  std::optional<T> recv_for(SteadyClock::duration timeout, std::stop_token stop = {}) {
    return recv_for(systemClock(), timeout, stop);
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  // Waits that a stop token can interrupt.
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> items_;
  std::size_t waitingReceivers_ = 0;
  bool closed_ = false;
};

}  // namespace agent::runtime
