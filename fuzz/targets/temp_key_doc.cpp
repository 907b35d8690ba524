// The temporary-key document of the metadata service, and its expiry time on its own.
#include <chrono>
#include <cstdlib>

#include "core/identity/key_state.h"
#include "core/identity/metadata.h"
#include "fuzz_target.h"

namespace {

// A fixed "now", so an input always takes the same path.
constexpr std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'700'000'000)};

}  // namespace

FUZZ_TARGET(temp_key_doc) {
  const auto body = fuzzing::text(data, size);
  (void)agent::utils::parseExpiresAt(body);

  auto token = agent::utils::parseSecurityToken(body);
  if (!token) return;
  // What the agent does next with the keys: keeps them and decides when to fetch again, which
  // reads the expiry.
  agent::utils::KeyState keys;
  keys.setApi(*token);
  (void)keys.isNeedFreshAKSK(kNow);
  (void)keys.select();
}
