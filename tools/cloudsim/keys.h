#pragma once
// Access keys the simulator accepts: permanent pairs registered by a test (the "file" keys of
// conf.json) and temporary pairs it issues through the securitykey document. Every issued pair is
// remembered, so a request signed with a superseded pair still verifies.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsim/types.h"

namespace cloudsim {

struct KnownKey {
  std::string secret;
  std::optional<std::string> token;  // set for temporary keys
  bool expired = false;
};

class KeyStore {
 public:
  explicit KeyStore(std::function<Clock::time_point()> clock);

  void setPolicy(std::chrono::seconds lifetime, std::chrono::seconds renewBefore);
  void registerKey(std::string access, std::string secret);

  // The pair to hand out now: the current one, or a fresh one when there is none yet or the
  // current one is within its renewal window (or was rotated away).
  TemporaryKey current();
  // Makes the next current() issue a fresh pair.
  void rotate();
  std::vector<TemporaryKey> issued() const;

  std::optional<KnownKey> lookup(std::string_view access) const;

 private:
  TemporaryKey issueLocked();

  std::function<Clock::time_point()> clock_;
  mutable std::mutex mutex_;
  std::mt19937_64 rng_;
  std::chrono::seconds lifetime_{3600};
  std::chrono::seconds renewBefore_{300};
  std::map<std::string, std::string, std::less<>> permanent_;
  std::vector<TemporaryKey> issued_;
  bool rotateNext_ = false;
};

// yyyy-MM-ddTHH:mm:ss.ffffffZ in UTC, six fraction digits.
std::string formatExpiresAt(Clock::time_point t);

}  // namespace cloudsim
