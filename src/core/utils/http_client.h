#pragma once
// The only ways to the network. Every request gets a fresh connection (no reuse, no proxy,
// HTTP/1.1), bound to a local port drawn from ClientPort/PortNum, with a 10-second connect
// time-out and a 10-second limit on the whole exchange; TLS is verified against the system roots
// with a host-name check; redirects are followed at most 10 times.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/errors.h"
#include "core/utils/http_request.h"

namespace agent::utils {

// Signs `req` for `service` ("HB", "KYMO" or "MAVRO") and sends it. Any status is a response;
// only transport failures are errors. Updates the key-source bookkeeping.
Result<HttpResponse> HTTPSend(HttpRequest req, std::string_view service);

// An unsigned GET; returns the body whatever the status.
Result<std::string> HTTPGet(const std::string& url);

// Receives one piece of a body as it arrives; false stops the transfer.
using ChunkHandler = std::function<bool(std::string_view chunk)>;

// An unsigned GET whose body, whatever the status, is handed to `onChunk` piece by piece instead
// of being held, so a large download costs no more memory than one piece. An error when the
// transfer fails, exceeds MAX_GET_RESPONSE_BYTES or `onChunk` stops it.
Result<void> HTTPGet(const std::string& url, const ChunkHandler& onChunk);

// Adds the authentication headers to `req` (exposed for tests).
void generateAuthHeader(HttpRequest& req, std::string_view service);

// The header lines a request goes out with, `authority` being its URL's host as written: "Host"
// exactly that (the signed host, port included whenever the URL names one, even the scheme's
// default, which curl would drop), then the caller's headers; curl's own Accept and Expect off.
std::vector<std::string> wireHeaderLines(const HttpRequest& req, std::string_view authority);

// The local port for the next connection; 0 lets the system choose.
int GetClientPort();

// True only in the Windows build.
bool IsWindowsOs();

// Upper bounds on what a response may make the agent hold in memory.
inline constexpr std::size_t MAX_SEND_RESPONSE_BYTES = 16u << 20;
inline constexpr std::size_t MAX_GET_RESPONSE_BYTES = 512u << 20;

}  // namespace agent::utils
