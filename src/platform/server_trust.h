#pragma once
// The TLS server's certificate, checked by the agent itself after the handshake where the TLS
// library of the system cannot be relied on to have done it.
#include <optional>
#include <string>
#include <string_view>

namespace agent::platform {

// Whether HTTPS exchanges need serverUntrusted() after their handshake. On Linux OpenSSL checks
// the chain and the host name inside the handshake and refuses a bad server there. On Windows
// Schannel is asked to do the same, but some implementations (Wine's) never do, so the agent
// checks the chain it was shown itself before anything is sent.
bool checksServerAfterHandshake();

// Why the server behind `securityContext` is not to be trusted for `host`, or nothing when it
// is. `securityContext` is the system TLS session (Schannel: the CtxtHandle the HTTP library
// holds). The chain must end at one of the system's trusted roots, be valid now and name `host`
// (a DNS name or an IP address, without port or brackets). Revocation is checked where the
// lists can be reached; a list that cannot be fetched does not refuse the server, a revoked
// certificate does.
std::optional<std::string> serverUntrusted(void* securityContext, std::string_view host);

}  // namespace agent::platform
