#pragma once
// Which keys sign requests: the temporary keys from the metadata service or the file's keys.
// One lock guards the whole state, so a reader never sees half of a key pair and the rejection
// bookkeeping of concurrent senders never loses an update.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/utils/text/errors.h"

namespace agent::utils {

struct SecurityData {
  std::string access;
  std::string secret;
  std::string securitytoken;
  std::string expires_at;  // UTC, yyyy-MM-ddTHH:mm:ss.ffffffZ
};

struct SelectedKeys {
  std::string AccessKey;
  std::string SecretKey;
  std::string AKSKToken;
  bool fromApi = true;
};

inline constexpr int RETRY_COUNT = 3;

class KeyState {
 public:
  KeyState() = default;
  KeyState(const KeyState&) = delete;
  KeyState& operator=(const KeyState&) = delete;

  SelectedKeys select() const;  // logs which source is used (debug)
  SecurityData api() const;
  void setApi(SecurityData d);
  void setConf(std::string access, std::string secret);

  // Bookkeeping after a signed request: `status` is empty when no response arrived.
  void recordOutcome(std::optional<long> status);

  // Whether the temporary keys must be fetched now.
  bool isNeedFreshAKSK(std::chrono::system_clock::time_point now) const;

 private:
  mutable std::mutex mu_;
  SecurityData api_;
  SecurityData conf_;
  bool buse_api_aksk_ = true;
  int now_method_count_ = 0;
};

// Reads "yyyy-MM-ddTHH:mm:ss.ffffffZ" (exactly six fraction digits) as UTC.
Result<std::chrono::sys_seconds> parseExpiresAt(std::string_view text);

}  // namespace agent::utils
