#pragma once
// The only way to the network. Every request gets a fresh connection (no reuse, no proxy,
// HTTP/1.1), bound to a local port drawn from ClientPort/PortNum, with a connect time-out and a
// limit on the whole exchange (10 seconds each unless the owner says otherwise); TLS is verified
// against the system roots with a host-name check, TLS 1.2 at least; redirects are followed at
// most 10 times, and only to the request's own scheme, host and port (others are refused).
// Nothing here signs: the request sender above the configuration adds the authentication.
// The libcurl handle is set up afresh for each request but kept, idle, for the next request to
// the same endpoint (one per endpoint), which spares its creation and its parsed trust store.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/net/http_request.h"
#include "core/utils/text/errors.h"

namespace agent::utils {

// Upper bounds on what a response may make the agent hold in memory.
inline constexpr std::size_t MAX_SEND_RESPONSE_BYTES = 16u << 20;
inline constexpr std::size_t MAX_GET_RESPONSE_BYTES = 512u << 20;     // streamed downloads
inline constexpr std::size_t MAX_DOCUMENT_RESPONSE_BYTES = 1u << 20;  // GETs held in memory

// The source ports of conf.json: ClientPort outside 1024..65535 lets the system choose.
struct PortSettings {
  std::int64_t ClientPort = 0;
  std::int64_t PortNum = 0;
};

struct HttpLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{10'000};
};

// Receives one piece of a body as it arrives; false stops the transfer.
using ChunkHandler = std::function<bool(std::string_view chunk)>;

class HttpClient {
 public:
  // `ports` is asked before every connection, so a reload of conf.json applies at the next one.
  using PortSource = std::function<PortSettings()>;

  explicit HttpClient(PortSource ports = {}, HttpLimits limits = {});
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `req` as it is. Any status is a response; only transport failures, an unusable URL and
  // a body larger than `limit` are errors.
  Result<HttpResponse> send(const HttpRequest& req, std::size_t limit = MAX_SEND_RESPONSE_BYTES);

  // A GET; returns the body whatever the status. A body over MAX_DOCUMENT_RESPONSE_BYTES is an
  // error: the documents fetched this way (the metadata service's) are small.
  Result<std::string> HTTPGet(const std::string& url);

  // A GET whose body, whatever the status, is handed to `onChunk` piece by piece instead of being
  // held, so a large download costs no more memory than one piece. An error when the transfer
  // fails, exceeds MAX_GET_RESPONSE_BYTES or `onChunk` stops it.
  Result<void> HTTPGet(const std::string& url, const ChunkHandler& onChunk);

  // The local port for the next connection; 0 lets the system choose.
  int GetClientPort();

 private:
  Result<void> get(const std::string& url, const ChunkHandler& onChunk, std::size_t limit);
  Result<HttpResponse> exchange(const HttpRequest& req, std::size_t limit,
                                const ChunkHandler* chunks);

  // An idle libcurl handle, kept per endpoint ("scheme://host:port") between exchanges.
  struct CurlHandleDeleter {
    void operator()(void* h) const;
  };
  using HandlePtr = std::unique_ptr<void, CurlHandleDeleter>;
  static constexpr std::size_t MAX_KEPT_HANDLES = 8;
  HandlePtr takeHandle(const std::string& origin);
  void keepHandle(const std::string& origin, HandlePtr h);

  PortSource ports_;
  HttpLimits limits_;
  std::mutex mu_;  // guards what follows
  int clientPoint_ = 0;
  std::mt19937_64 rng_;
  std::map<std::string, HandlePtr> idle_;
};

// The header lines a request goes out with, `authority` being its URL's host as written: "Host"
// exactly that (the signed host, port included whenever the URL names one, even the scheme's
// default, which curl would drop), then the caller's headers; curl's own Accept and Expect off.
std::vector<std::string> wireHeaderLines(const HttpRequest& req, std::string_view authority);

}  // namespace agent::utils
