#pragma once
// IP addresses as text, the same on every Windows release and the same as the Linux build's
// inet_ntop. Internal to the Windows platform layer; pure, so tests feed it any address.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <cstdio>
#include <string>

namespace agent::platform::windows {

inline std::string ipv4Text(const in_addr& a) {
  const auto* b = reinterpret_cast<const unsigned char*>(&a);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more zero groups (the first
// of equal runs) written "::", IPv4-mapped addresses with the IPv4 part dotted.
inline std::string ipv6Text(const in6_addr& a) {
  const unsigned char* b = a.s6_addr;
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    char text[32];
    std::snprintf(text, sizeof text, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return text;
  }
  int bestStart = -1, bestLen = 1;  // a single zero group is never shortened
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    char part[8];
    std::snprintf(part, sizeof part, "%x", g[i]);
    out += part;
  }
  return out;
}

inline bool isLoopbackV4(const in_addr& a) {
  return reinterpret_cast<const unsigned char*>(&a)[0] == 127;
}

// ::1, or an IPv4-mapped loopback address.
inline bool isLoopbackV6(const in6_addr& a) {
  const unsigned char* b = a.s6_addr;
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  if (b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1) return true;
  return b[10] == 0xff && b[11] == 0xff && b[12] == 127;
}

}  // namespace agent::platform::windows
