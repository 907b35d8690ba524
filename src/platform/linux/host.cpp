/*
 * Asks the system for the host name, the addresses of the network interfaces and the name of the
 * effective user. Failures give an empty result, not an error.
 */
#include "platform/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace agent::platform {
namespace {

bool isLoopbackV4(const in_addr& a) {
  return (ntohl(a.s_addr) >> 24) == 127;
}

bool isLoopbackV6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  // An IPv4-mapped loopback address is a loopback address too.
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

}  // namespace

std::string hostName() {
  char buf[256] = {};
  // The last byte stays zero, so even a cut name is terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

std::vector<InterfaceAddress> interfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // The list has one entry per address, so an interface with both an IPv4 and an IPv6 address
  // appears twice in the result.
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    InterfaceAddress a;
    a.interfaceName = it->ifa_name ? it->ifa_name : "";
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
      a.ipv4 = true;
      a.loopback = isLoopbackV4(sin->sin_addr);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (!::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) continue;
      a.loopback = isLoopbackV6(sin6->sin6_addr);
    } else {
      continue;  // link-layer entries carry no IP address
    }
    a.address = text;
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::string currentUser() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
  // Entries can outgrow the hint (long GECOS fields); grow up to a sane bound.
  for (; size <= (1u << 20); size *= 2) {
    std::vector<char> buf(size);
    passwd pw{};
    passwd* result = nullptr;
    int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result);
    // ERANGE means the buffer was too small, so the loop retries with twice the size, for example
    // 1024 and then 2048 bytes.
    if (rc == ERANGE) continue;
    if (rc != 0 || !result || !result->pw_name) return {};
    // Copied into the returned string here, because pw_name points into buf, which ends with this
    // iteration.
    return result->pw_name;
  }
  return {};
}

}  // namespace agent::platform
