// A request's URL and headers through the signer: the URL before the first NUL byte; after it,
// the x-sdk-date value on the first line and one "name:value" header a line (the whole second
// part is also the body). Checks the promise the signature rests on: the URL as sent parses back
// to the same host, path and canonical query the agent signed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/utils/net/http_request.h"
#include "core/utils/net/signer.h"
#include "core/utils/net/url.h"
#include "fuzz_target.h"

namespace {

namespace u = agent::utils;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "url: %s\n", what);
  std::abort();
}

void checkUrl(std::string_view text) {
  auto url = u::parseUrl(text);
  if (!url) return;
  (void)u::parseQuery(url->rawQuery);
  (void)u::canonicalURI(url->path);
  auto query = u::canonicalQueryString(url->rawQuery);
  auto sent = u::parseUrl(u::requestUrl(*url));
  if (!sent) broken("the URL as sent does not parse");
  if (sent->scheme != url->scheme || sent->host != url->host || sent->path != url->path) {
    broken("the URL as sent names another place");
  }
  auto sentQuery = u::canonicalQueryString(sent->rawQuery);
  if (query.has_value() != sentQuery.has_value() || (query && *query != *sentQuery)) {
    broken("the query as sent signs differently");
  }
}

}  // namespace

FUZZ_TARGET(url_signer) {
  auto [urlText, rest] = fuzzing::split(data, size);
  checkUrl(urlText);

  u::HttpRequest req;
  req.url = std::string(urlText);
  req.body = std::string(rest);
  auto eol = rest.find('\n');
  const std::string_view date = rest.substr(0, eol);
  (void)u::parseSdkDate(date);
  req.headers.set(u::HEADER_X_DATE, std::string(date));
  while (eol != std::string_view::npos) {
    rest.remove_prefix(eol + 1);
    eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.add(line.substr(0, colon), std::string(line.substr(colon + 1)));
  }
  u::Signer signer{"access", "secret", "", "region", "service", {}};
  (void)signer.GetAuthorization(&req);
  (void)u::canonicalHeaders(req, "host");
}
