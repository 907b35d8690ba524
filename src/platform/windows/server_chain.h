#pragma once
// The chain and host-name check of a TLS server's certificate. Internal to the Windows platform
// layer; apart from serverUntrusted() so that tests can check a certificate they made.
#include <windows.h>
// wincrypt.h needs the types of windows.h first.
#include <wincrypt.h>

#include <optional>
#include <string>
#include <string_view>

namespace agent::platform::windows {

// Why `leaf` (with the intermediate certificates the server sent in `sent`, may be null) is not
// to be trusted for `host`, or nothing. `engine` is the chain engine whose roots are trusted;
// null for the system's.
std::optional<std::string> untrustedChain(PCCERT_CONTEXT leaf, HCERTSTORE sent,
                                          std::wstring_view host,
                                          HCERTCHAINENGINE engine = nullptr);

}  // namespace agent::platform::windows
