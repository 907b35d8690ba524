#pragma once
// This host's name and address as the agent reports them.
#include <string>

namespace agent::utils {

// The first IPv4 address that is not a loopback address, in the order the operating system lists
// the interface addresses, in dotted form; empty when there is none or the list cannot be read.
std::string GetLocalIp();

// The host name, or empty when it cannot be read.
std::string GetHostName();

}  // namespace agent::utils
