#pragma once
// The machine's name and network interfaces.
#include <string>
#include <vector>

namespace agent::platform {

struct InterfaceAddress {
  std::string interfaceName;
  bool ipv4 = false;
  bool loopback = false;
  std::string address;  // dotted form for IPv4, RFC 5952 form for IPv6
};

// Empty when the name cannot be read.
std::string hostName();

// The interface addresses in the order the operating system lists them; empty on failure.
std::vector<InterfaceAddress> interfaceAddresses();

// The name of the user the process runs as, or empty.
std::string currentUser();

}  // namespace agent::platform
