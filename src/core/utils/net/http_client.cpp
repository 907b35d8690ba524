#include "core/utils/net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include "core/logs/loggers.h"
#include "core/utils/net/url.h"
#include "core/utils/text/json_writer.h"
#include "platform/crypto.h"
#include "platform/server_trust.h"
#include "platform/socket_options.h"

namespace agent::utils {
namespace {

constexpr long MAX_REDIRECTS = 10;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::initCrypto();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct Sink {
  HttpResponse* response;
  std::size_t limit;
  const ChunkHandler* chunks = nullptr;  // set: the body is handed on, not kept
  std::size_t received = 0;
  long status = 0;  // of the header block being read
  bool overflow = false;
  bool refused = false;
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t bytes = size * n;
  if (sink->received + bytes > sink->limit) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->received += bytes;
  // A redirect's own page is not the body the caller asked for.
  if (isRedirect(sink->status)) return bytes;
  if (sink->chunks) {
    if (!(*sink->chunks)(std::string_view(data, bytes))) {
      sink->refused = true;
      return 0;
    }
    return bytes;
  }
  sink->response->body.append(data, bytes);
  return bytes;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    sink->response->headers = Headers();
    auto blank = line.find(' ');
    sink->status = blank == std::string_view::npos ? 0 : std::atol(line.data() + blank + 1);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
      s.remove_suffix(1);
    return s;
  };
  sink->response->headers.add(trim(line.substr(0, colon)),
                              std::string(trim(line.substr(colon + 1))));
  return size * n;
}

// Without this, every closed connection would keep its source port unusable for a minute and,
// with a small port range, most requests would fail to bind.
int onSocket(void*, curl_socket_t fd, curlsocktype) {
  agent::platform::allowTimeWaitPortReuse(static_cast<std::intptr_t>(fd));
  return CURL_SOCKOPT_OK;
}

// The server's certificate, checked once the handshake is done and before the request goes out.
struct ServerCheck {
  CURL* handle;
  std::string host;
  std::string failure;  // set when the server was refused
};

int onConnected(void* user, char*, char*, int, int) {
  auto* check = static_cast<ServerCheck*>(user);
  curl_tlssessioninfo* info = nullptr;
  // Only Schannel's session is a system TLS context the platform can read.
  if (curl_easy_getinfo(check->handle, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_SCHANNEL) {
    check->failure = "the TLS session cannot be examined";
  } else if (auto why = platform::serverUntrusted(info->internals, check->host)) {
    check->failure = *why;
  }
  return check->failure.empty() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// The host of a URL's authority without its port or an IPv6 address's brackets.
std::string hostName(std::string host) {
  const auto bracket = host.rfind(']');
  const auto colon = host.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
    host.resize(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

// Sets `h` up from scratch for one exchange: whatever an earlier exchange left on a kept handle
// is reset first, so a kept handle behaves as a fresh one on the wire.
void configure(CURL* h, int port, const HttpLimits& limits) {
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // A kept handle would otherwise remember names for a minute and resume TLS sessions: every
  // request resolves and handshakes as a new client's does.
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  // A server behind a firewall often cannot reach its revocation lists: that alone must not
  // refuse it (a certificate found revoked still is). Schannel honours this; OpenSSL does not
  // check revocation here.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  // Redirects are followed by exchange(), which keeps them to the request's own origin.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (port != 0) {
    curl_easy_setopt(h, CURLOPT_LOCALPORT, static_cast<long>(port));
    curl_easy_setopt(h, CURLOPT_LOCALPORTRANGE, 1L);  // exactly this port: in use means failure
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
  }
}

// `location` receives the absolute target of a redirect answer, empty for any other answer.
Result<HttpResponse> perform(CURL* h, const HttpRequest& req, std::size_t limit,
                             const ChunkHandler* chunks, std::string& location) {
  location.clear();
  auto url = parseUrl(req.url);
  if (!url) return fail(url.error());
  const std::string target = requestUrl(*url);
  HttpResponse response;
  Sink sink{&response, limit, chunks};
  SlistPtr headerList;
  for (const auto& line : wireHeaderLines(req, url->host))
    headerList.reset(curl_slist_append(headerList.release(), line.c_str()));
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  ServerCheck check{h, hostName(url->host), {}};
  if (url->scheme == "https" && platform::checksServerAfterHandshake()) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &check);
  }
  CURLcode rc = curl_easy_perform(h);
  if (!check.failure.empty()) {
    logs::kymoLogger().error("Refused the server {}: its certificate is not trusted: {}",
                             json::logSafe(check.host), json::logSafe(check.failure));
    return fail(req.method + " " + req.url + ": the server's certificate is not trusted");
  }
  if (sink.refused) return fail(req.method + " " + req.url + ": the body's receiver stopped");
  if (sink.overflow) {
    return fail(req.method + " " + req.url + ": response body exceeds " + std::to_string(limit) +
                " bytes");
  }
  if (rc != CURLE_OK) {
    return fail(req.method + " \"" + req.url + "\": " + curl_easy_strerror(rc));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* redirectUrl = nullptr;
  if (isRedirect(response.status) &&
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirectUrl) == CURLE_OK && redirectUrl) {
    location = redirectUrl;
  }
  return response;
}

// "scheme://host:port" with the host in lower case and the scheme's port filled in.
std::string originOf(const Url& url) {
  std::string host = url.host;
  std::string port;
  const auto colon = host.rfind(':');
  const auto bracket = host.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return url.scheme + "://" + host + ":" + port;
}

}  // namespace

std::vector<std::string> wireHeaderLines(const HttpRequest& req, std::string_view authority) {
  std::vector<std::string> lines;
  // The signature covers the host as the URL writes it, but curl leaves a default port out of its
  // own Host line ("127.0.0.1:80" would go out as "127.0.0.1" and be refused). curl drops this
  // line itself when a redirect leads to another host.
  lines.push_back(fmt::format("Host: {}", authority));
  // curl would otherwise add its own Accept and, for large bodies, Expect: 100-continue.
  lines.emplace_back("Expect:");
  lines.emplace_back("Accept:");
  // No keep-alive: asking the server to close first also leaves the TIME_WAIT state on its side,
  // so our bound source port is free again at once.
  lines.emplace_back("Connection: close");
  for (const auto& [name, values] : req.headers) {
    for (const auto& v : values) {
      // "Name;" is how curl sends a header with an empty value.
      lines.push_back(v.empty() ? name + ";" : name + ": " + v);
    }
  }
  return lines;
}

HttpClient::HttpClient(PortSource ports, HttpLimits limits)
    : ports_(std::move(ports)), limits_(limits), rng_(std::random_device{}()) {}

int HttpClient::GetClientPort() {
  PortSettings p = ports_ ? ports_() : PortSettings{};
  if (p.ClientPort < 1024 || p.ClientPort > 65535) return 0;
  std::int64_t n = p.PortNum;
  if (n <= 0) n = 200;
  if (n > 65536 - p.ClientPort) n = 65536 - p.ClientPort;  // never a sum that can overflow
  std::lock_guard lock(mu_);
  std::uniform_int_distribution<std::int64_t> dist(0, n - 1);
  return static_cast<int>(p.ClientPort + dist(rng_));
}

void HttpClient::CurlHandleDeleter::operator()(void* h) const {
  curl_easy_cleanup(static_cast<CURL*>(h));
}

HttpClient::HandlePtr HttpClient::takeHandle(const std::string& origin) {
  {
    std::lock_guard lock(mu_);
    if (auto it = idle_.find(origin); it != idle_.end()) {
      HandlePtr h = std::move(it->second);
      idle_.erase(it);
      return h;
    }
  }
  globalInit();
  return HandlePtr(curl_easy_init());
}

void HttpClient::keepHandle(const std::string& origin, HandlePtr h) {
  if (origin.empty() || !h) return;
  std::lock_guard lock(mu_);
  // One per endpoint: a second exchange with the same one at the same time drops its handle.
  if (idle_.size() < MAX_KEPT_HANDLES || idle_.contains(origin))
    idle_.try_emplace(origin, std::move(h));
}

Result<HttpResponse> HttpClient::exchange(const HttpRequest& first, std::size_t limit,
                                          const ChunkHandler* chunks) {
  const HttpRequest* req = &first;
  HttpRequest redirected;  // filled only when a redirect is followed
  // Redirects stay on this origin, so one handle serves the whole exchange.
  const auto firstUrl = parseUrl(first.url);
  const std::string origin = firstUrl ? originOf(*firstUrl) : std::string();
  // The handle (its set-up, its wake-up pipe, the parsed trust store) is kept for the next
  // exchange with the same endpoint; the connection never is.
  HandlePtr handle = takeHandle(origin);
  if (!handle) return fail("cannot create an HTTP client");
  struct Keep {
    HttpClient& self;
    const std::string& origin;
    HandlePtr& handle;
    ~Keep() { self.keepHandle(origin, std::move(handle)); }
  } keep{*this, origin, handle};
  for (long redirects = 0;; ++redirects) {
    int port = GetClientPort();
    configure(handle.get(), port, limits_);
    {
      std::lock_guard lock(mu_);
      logs::kymoLogger().debug("New client had create, CLIENT_POINT: {} , GetClientPort: {}",
                               clientPoint_, port);
      clientPoint_ = port;
    }
    std::string location;
    auto response = perform(handle.get(), *req, limit, chunks, location);
    if (!response || location.empty()) return response;

    // The request carries the session token, the project and a signed body: a redirect is
    // followed only where the request itself was going, never to another host or down to http.
    auto next = parseUrl(location);
    if (!next || originOf(*next) != origin) {
      logs::kymoLogger().error(
          "Refused the redirect of {} to {}: only the same scheme, host and port are followed",
          json::logSafe(first.url), json::logSafe(location));
      return fail(req->method + " " + first.url + ": redirect to another origin refused");
    }
    if (redirects == MAX_REDIRECTS) {
      return fail(req->method + " " + first.url + ": more than " + std::to_string(MAX_REDIRECTS) +
                  " redirects");
    }
    if (req != &redirected) redirected = first;
    redirected.url = location;
    // As browsers do: 307 and 308 repeat the request, the others fetch the target.
    if (response->status != 307 && response->status != 308 && redirected.method != "GET") {
      redirected.method = "GET";
      redirected.body.clear();
    }
    req = &redirected;
  }
}

Result<HttpResponse> HttpClient::send(const HttpRequest& req, std::size_t limit) {
  return exchange(req, limit, nullptr);
}

Result<std::string> HttpClient::HTTPGet(const std::string& url) {
  std::string body;
  auto got = get(
      url,
      [&body](std::string_view chunk) {
        body.append(chunk);
        return true;
      },
      MAX_DOCUMENT_RESPONSE_BYTES);
  if (!got) return std::unexpected(got.error());
  return body;
}

Result<void> HttpClient::HTTPGet(const std::string& url, const ChunkHandler& onChunk) {
  return get(url, onChunk, MAX_GET_RESPONSE_BYTES);
}

Result<void> HttpClient::get(const std::string& url, const ChunkHandler& onChunk,
                             std::size_t limit) {
  if (auto parsed = parseUrl(url); !parsed) {
    logs::kymoLogger().error("Create request Error:{}", parsed.error().message());
    return std::unexpected(parsed.error());
  }
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  auto result = exchange(req, limit, &onChunk);
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace agent::utils
