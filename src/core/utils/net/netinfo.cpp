/*
 * Reduces the platform layer's interface list to one reportable address and passes its host name
 * through.
 */
#include "core/utils/net/netinfo.h"

#include "platform/host.h"

namespace agent::utils {

std::string GetLocalIp() {
  for (const auto& a : platform::interfaceAddresses()) {
    if (a.ipv4 && !a.loopback) return a.address;
  }
  return {};
}

std::string GetHostName() {
  return platform::hostName();
}

}  // namespace agent::utils
