/*
 * Issues temporary keys with an expiry and finds the secret for an access key, whether temporary
 * or registered. current() returns the newest key until it nears its end or rotate() was called,
 * and then issues another. Earlier keys stay in issued_, so requests signed with them can still be
 * recognised.
 */
#include "cloudsim/keys.h"

#include <cstdio>

namespace cloudsim {

KeyStore::KeyStore(std::function<Clock::time_point()> clock)
    : clock_(std::move(clock)), rng_(std::random_device{}()) {}

// A new lifetime applies to keys issued from now on, while the renewal margin also applies to the
// current key at the next current().
void KeyStore::setPolicy(std::chrono::seconds lifetime, std::chrono::seconds renewBefore) {
  std::lock_guard lock(mutex_);
  lifetime_ = lifetime;
  renewBefore_ = renewBefore;
}

void KeyStore::registerKey(std::string access, std::string secret) {
  std::lock_guard lock(mutex_);
  permanent_[std::move(access)] = std::move(secret);
}

TemporaryKey KeyStore::current() {
  std::lock_guard lock(mutex_);
  // The empty check must come first, as back() needs an element. With a lifetime of 3600 s and a
  // margin of 600 s, a key is replaced from 3000 s after its issue.
  if (issued_.empty() || rotateNext_ || clock_() >= issued_.back().expiresAt - renewBefore_) {
    rotateNext_ = false;
    return issueLocked();
  }
  return issued_.back();
}

void KeyStore::rotate() {
  std::lock_guard lock(mutex_);
  // Sets a flag only; the next current() issues the key, so several calls before it yield one new
  // key.
  rotateNext_ = true;
}

std::vector<TemporaryKey> KeyStore::issued() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

std::optional<KnownKey> KeyStore::lookup(std::string_view access) const {
  std::lock_guard lock(mutex_);
  // Expired keys are returned too, flagged as such, so the caller can tell an expired key from an
  // unknown one.
  for (const auto& k : issued_)
    if (k.access == access) return KnownKey{k.secret, k.token, clock_() >= k.expiresAt};
  if (auto it = permanent_.find(access); it != permanent_.end())
    return KnownKey{it->second, std::nullopt, false};
  return std::nullopt;
}

// The caller must hold mutex_, since this changes issued_ and rng_.
TemporaryKey KeyStore::issueLocked() {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto random = [&](std::size_t n) {
    // The bounds are inclusive and sizeof counts the terminating null: 62 characters give 63, so
    // the last index is 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
    std::string s(n, ' ');
    for (auto& c : s) c = alphabet[pick(rng_)];
    return s;
  };
  TemporaryKey k;
  k.access = "SIMTMP" + std::to_string(issued_.size() + 1) + random(14);
  k.secret = random(40);
  k.token = random(160);
  // Cut to whole microseconds, the precision formatExpiresAt prints, so the stored expiry equals
  // the one sent.
  k.expiresAt = std::chrono::floor<std::chrono::microseconds>(clock_() + lifetime_);
  issued_.push_back(k);
  return k;
}

std::string formatExpiresAt(Clock::time_point t) {
  using namespace std::chrono;
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss hms{us - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  return buf;
}

}  // namespace cloudsim
