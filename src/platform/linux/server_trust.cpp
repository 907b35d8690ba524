#include "platform/server_trust.h"

namespace agent::platform {

// OpenSSL refuses an untrusted chain or another host's certificate within the handshake.
bool checksServerAfterHandshake() {
  return false;
}

std::optional<std::string> serverUntrusted(void*, std::string_view) {
  return "no certificate check after the handshake on this system";
}

}  // namespace agent::platform
