#include "platform/host.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi.h needs the Winsock types first.
#include <iphlpapi.h>
#define SECURITY_WIN32
#include <secext.h>

#include <vector>

#include "platform/windows/address_text.h"
#include "platform/windows/wide.h"

namespace agent::platform {

using windows::ipv4Text;
using windows::ipv6Text;
using windows::isLoopbackV4;
using windows::isLoopbackV6;

// The DNS host name without the domain: what gethostname gives on Linux. (The NetBIOS name is
// upper case and cut to 15 characters.)
std::string hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return {};
  name.resize(size);
  return windows::toUtf8(name);
}

// Interfaces are named by their friendly name ("Ethernet"), the name users see and type;
// the adapter GUID names nothing a person recognises.
std::vector<InterfaceAddress> interfaceAddresses() {
  std::vector<InterfaceAddress> out;
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the sizing call and the real one; a few rounds settle it.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int round = 0; round < 4 && rc == ERROR_BUFFER_OVERFLOW; ++round) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    const std::string name = windows::toUtf8(a->FriendlyName ? a->FriendlyName : L"");
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      InterfaceAddress entry;
      entry.interfaceName = name;
      if (sa->sa_family == AF_INET) {
        const auto& sin = *reinterpret_cast<const sockaddr_in*>(sa);
        entry.ipv4 = true;
        entry.loopback = isLoopbackV4(sin.sin_addr);
        entry.address = ipv4Text(sin.sin_addr);
      } else if (sa->sa_family == AF_INET6) {
        const auto& sin6 = *reinterpret_cast<const sockaddr_in6*>(sa);
        entry.loopback = isLoopbackV6(sin6.sin6_addr);
        entry.address = ipv6Text(sin6.sin6_addr);
      } else {
        continue;
      }
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::string currentUser() {
  // "DOMAIN\user": the domain (or the computer, for a local account) and the name, as the
  // heartbeat reports the account. The size grows to what the call asks for.
  std::wstring buf(257, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    ULONG size = static_cast<ULONG>(buf.size());
    if (::GetUserNameExW(NameSamCompatible, buf.data(), &size)) {
      return windows::toUtf8(std::wstring_view(buf.data(), size));  // size leaves out the NUL
    }
    if (::GetLastError() != ERROR_MORE_DATA || size <= buf.size()) return {};
    buf.assign(size, L'\0');
  }
  return {};
}

}  // namespace agent::platform
