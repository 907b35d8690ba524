/*
 * Holds the temporary and the file's key pair and decides which one signs requests. Senders take
 * keys from select and report the result to recordOutcome, which changes the source after
 * RETRY_COUNT rejections in a row. isNeedFreshAKSK reads the same source flag and counter to say
 * when the temporary keys are due for renewal, and setApi stores the new ones. mu_ guards all of
 * this state.
 */
#include "core/identity/key_state.h"

#include "core/logs/loggers.h"

namespace agent::utils {

SelectedKeys KeyState::select() const {
  std::lock_guard lock(mu_);
  if (buse_api_aksk_) {
    logs::kymoLogger().debug("Using ak sk from api.");
    return {api_.access, api_.secret, api_.securitytoken, true};
  }
  logs::kymoLogger().debug("Using ak sk from config.");
  return {conf_.access, conf_.secret, "", false};
}

SecurityData KeyState::api() const {
  std::lock_guard lock(mu_);
  return api_;
}

void KeyState::setApi(SecurityData d) {
  std::lock_guard lock(mu_);
  api_ = std::move(d);
}

void KeyState::setConf(std::string access, std::string secret) {
  std::lock_guard lock(mu_);
  conf_.access = std::move(access);
  conf_.secret = std::move(secret);
}

void KeyState::recordOutcome(std::optional<long> status) {
  std::lock_guard lock(mu_);
  bool rejected = status && (*status == 401 || *status == 403);
  // With no file key there is nothing to switch to, so the temporary keys stay selected and the
  // count is left alone.
  if (conf_.access.empty()) {
    buse_api_aksk_ = true;
    return;
  }
  if (!rejected) {
    now_method_count_ = 0;
    return;
  }
  // 401, 401, 403 count to 3 and flip the source, whereas 401, 200, 401 ends at 1 because the 200
  // reset the count.
  if (++now_method_count_ >= RETRY_COUNT) {
    buse_api_aksk_ = !buse_api_aksk_;
    now_method_count_ = 0;
  }
}

bool KeyState::isNeedFreshAKSK(std::chrono::system_clock::time_point now) const {
  std::lock_guard lock(mu_);
  // One more rejection would switch away from the temporary keys, so they are renewed first.
  if (buse_api_aksk_ && now_method_count_ >= RETRY_COUNT - 1) return true;
  if (!buse_api_aksk_) return false;
  if (api_.access.empty()) return true;
  auto expiry = parseExpiresAt(api_.expires_at);
  if (!expiry) {
    logs::kymoLogger().error("Failed to get format expired time:{}", expiry.error().message());
    return false;
  }
  auto nowSec = std::chrono::floor<std::chrono::seconds>(now);
  // Keys expiring at 12:00:00 are renewed from 11:55:00 on.
  auto renewAt = *expiry - std::chrono::minutes(5);
  if (nowSec >= renewAt) {
    logs::kymoLogger().debug("Now is {}, now in seconds is {}, renewal time in seconds is {}",
                             now.time_since_epoch().count(), nowSec.time_since_epoch().count(),
                             renewAt.time_since_epoch().count());
    logs::kymoLogger().info("Need to update aksk");
    return true;
  }
  return false;
}

Result<std::chrono::sys_seconds> parseExpiresAt(std::string_view text) {
  // yyyy-MM-ddTHH:mm:ss.ffffffZ: 27 characters, fixed positions.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  auto bad = [&] {
    return fail("parsing time \"" + std::string(text) +
                "\" as \"yyyy-MM-ddTHH:mm:ss.ffffffZ\": cannot parse");
  };
  // The length has to match before the loop, which indexes text by position; after the loop, num
  // can rely on digits.
  if (text.size() != kShape.size()) return bad();
  for (std::size_t k = 0; k < kShape.size(); ++k) {
    char want = kShape[k];
    char c = text[k];
    if (want == 'd' ? (c < '0' || c > '9') : c != want) return bad();
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t k = pos; k < pos + len; ++k) v = v * 10 + (text[k] - '0');
    return v;
  };
  std::chrono::year_month_day ymd{std::chrono::year{num(0, 4)},
                                  std::chrono::month{static_cast<unsigned>(num(5, 2))},
                                  std::chrono::day{static_cast<unsigned>(num(8, 2))}};
  int h = num(11, 2), m = num(14, 2), s = num(17, 2);
  // ok() rejects dates such as February 30.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return bad();
  // The fraction is dropped, so the result can be just under a second early.
  return std::chrono::sys_seconds{std::chrono::sys_days{ymd}.time_since_epoch()} +
         std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
}

}  // namespace agent::utils
