/*
 * Gives the simulator's tests an HTTP client built on libcurl. A Call describes one request; send
 * performs it on a fresh handle, blocks until it ends or times out, and returns a Response.
 * signedPost only builds a Call, using the agent's own Signer, and leaves the sending to the
 * caller.
 */
#pragma once
// A tiny libcurl client and request signer for the simulator's tests.
#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mavro/upload/gzip.h"
#include "core/utils/net/http_request.h"
#include "core/utils/net/signer.h"

namespace cloudsim_test {

// `plain` compressed as the agent's uploads are.
inline std::string gzip(std::string_view plain) {
  // The result is an owned string, so it stays valid after the local compressor is gone.
  agent::mavro::upload::GzipCompressor compressor;
  return std::string(compressor.compress(plain).value());
}

// code tells whether the transfer worked and status is the HTTP answer. If the connection closes
// before any answer, code is an error and status stays 0.
struct Response {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;  // the answer's header lines as received
  long localPort = 0;
};

struct Call {
  std::string method = "POST";
  std::string url;
  agent::utils::Headers headers;
  std::string body;
  long timeoutMs = 5000;
  bool followRedirects = false;
};

// libcurl aborts the transfer if this returns a count other than the one it was given. The same
// function gathers body and header lines, each into its own string.
inline std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

inline Response send(const Call& c) {
  Response r;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& [name, values] : c.headers)
    for (const auto& v : values) list = curl_slist_append(list, (name + ": " + v).c_str());
  // Keep curl from adding headers of its own that would change what the server sees.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, c.url.c_str());
  // Ignores proxy settings from the environment, so requests go straight to the simulator.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, c.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  if (c.followRedirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  }
  // Any method other than "POST" goes out as curl's default, GET, and without the body.
  if (c.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The explicit size lets gzip bodies with NUL bytes go out whole. curl does not copy the data,
    // so the Call must live until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, c.body.data());
  }
  r.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &r.localPort);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

inline Response get(const std::string& url) {
  Call c;
  c.method = "GET";
  c.url = url;
  return send(c);
}

struct Key {
  std::string access, secret, token;
};

// A POST signed the way the agent signs: its headers, then Authorization and the token unsigned.
inline Call signedPost(const std::string& url, std::string body, const Key& key,
                       const std::string& service = "HB",
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
  Call c;
  c.url = url;
  c.body = std::move(body);
  agent::utils::HttpRequest req;
  req.url = url;
  req.body = c.body;
  req.headers.set("Content-Type", "application/json; charset=UTF-8");
  req.headers.set("X-Sdk-Date",
                  agent::utils::formatSdkDate(
                      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())));
  req.headers.set("X-Project-Id", "proj");
  // Added before signing, so the signer sees these headers too.
  for (auto& [k, v] : extra) req.headers.add(k, v);
  agent::utils::Signer s{key.access, key.secret, key.token, "sim-region-1", service, {}};
  auto auth = s.GetAuthorization(&req);
  c.headers = req.headers;
  c.headers.set("Authorization", auth ? *auth : std::string());
  if (!key.token.empty()) c.headers.set("X-Security-Token", key.token);
  return c;
}

}  // namespace cloudsim_test
