#pragma once
// What every JSON configuration file of the agent shares: a current record published as an
// immutable snapshot (readers always see a whole one), a first load that retries until the file
// is readable, a reload that retries until it succeeds, carries members over from the record it
// replaces and may skip publishing an unchanged record, and changes applied by pushes. How a file
// is read, what a failure logs and how long to wait are the owner's.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "core/runtime/clock.h"
#include "core/utils/text/errors.h"

namespace agent::utils {

template <typename T>
class ConfigFile {
 public:
  using Ptr = std::shared_ptr<const T>;
  using Read = std::function<Result<T>()>;
  using OnFailure = std::function<void(const Error&)>;

  struct Policy {
    runtime::Wait initRetry;
    runtime::Wait reloadRetry;
    OnFailure onInitFailure = [](const Error&) {};
    OnFailure onReloadFailure = [](const Error&) {};
  };

  ConfigFile(const runtime::Clock& clock, Policy policy)
      : clock_(clock), policy_(std::move(policy)) {}
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  // The current record, or nullptr before the first load. Never waits.
  Ptr current() const {
    std::lock_guard lock(currentMutex_);
    return current_;
  }

  // First load: while no record is published, reads until a read succeeds (reporting each
  // failure and waiting between attempts), lets `first` adjust it and publishes it. Only one
  // caller reads at a time, but never while waiting, so a stop or a second caller is not held up
  // by a sleeping loader. Returns the current record; nullptr only when `stop` came first.
  Ptr init(std::stop_token stop, const Read& read, const std::function<void(T&)>& first = {}) {
    for (;;) {
      {
        std::lock_guard initLock(initMutex_);
        if (auto cur = current()) return cur;
        auto conf = read();
        if (conf) {
          if (first) first(*conf);
          std::lock_guard writeLock(writeMutex_);
          // A reload may have published a record while the file was being read; it stays.
          if (auto cur = current()) return cur;
          auto next = std::make_shared<const T>(std::move(*conf));
          publish(next);
          return next;
        }
        policy_.onInitFailure(conf.error());
      }
      if (!clock_.sleep(stop, policy_.initRetry)) return current();
    }
  }

  // Reads until a read succeeds (reporting each failure and waiting between attempts), lets
  // `carry` take over members of the record it replaces (null when there is none) and publishes
  // the result, unless `same` says it equals the current one, which then stays. Returns the
  // current record; unchanged when `stop` came first.
  Ptr reload(std::stop_token stop, const Read& read,
             const std::function<void(const T* previous, T& next)>& carry = {},
             const std::function<bool(const T& current, const T& next)>& same = {}) {
    for (;;) {
      auto conf = read();
      if (conf) {
        std::lock_guard writeLock(writeMutex_);
        auto cur = current();
        if (carry) carry(cur.get(), *conf);
        if (cur && same && same(*cur, *conf)) return cur;
        auto next = std::make_shared<const T>(std::move(*conf));
        publish(next);
        return next;
      }
      policy_.onReloadFailure(conf.error());
      if (!clock_.sleep(stop, policy_.reloadRetry)) return current();
    }
  }

  // Applies `change` to a copy of the current record and publishes the copy. Requires a
  // published record (nullptr and nothing changed otherwise).
  Ptr update(const std::function<void(T&)>& change) {
    std::lock_guard writeLock(writeMutex_);
    auto cur = current();
    if (!cur) return nullptr;
    auto next = std::make_shared<T>(*cur);
    change(*next);
    Ptr published = std::move(next);
    publish(published);
    return published;
  }

 private:
  void publish(Ptr next) {
    Ptr old;
    {
      std::lock_guard lock(currentMutex_);
      old = std::exchange(current_, std::move(next));
    }
    // `old` may be the last reference: it is freed here, outside the lock.
  }

  const runtime::Clock& clock_;
  Policy policy_;
  // Guards only the copy or exchange of current_ (std::atomic<std::shared_ptr> of GCC 12 releases
  // its internal lock with relaxed order after a load, a data race ThreadSanitizer reports).
  mutable std::mutex currentMutex_;
  Ptr current_;
  std::mutex initMutex_;   // one first-load attempt at a time
  std::mutex writeMutex_;  // serialises every replacement of the record
};

}  // namespace agent::utils
