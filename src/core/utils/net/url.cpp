/*
 * Splits and checks URLs for the rest of the networking code. parseUrl keeps two forms of the
 * path: a decoded one, and one with its escapes as written that requestUrl sends; the query stays
 * raw until parseQuery decodes it. The helpers that pull out a host name or warn about plain http
 * go through parseUrl too, so they accept the same URLs. The only state is the set of URLs already
 * warned about, guarded by its own mutex.
 */
#include "core/utils/net/url.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "core/logs/loggers.h"
#include "core/utils/text/json_writer.h"

namespace agent::utils {
namespace {

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Expects a digit that isHex has accepted: 'B' gives 'b' - 'a' + 10 = 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// Percent-decodes `s`; in query components a '+' stands for a blank.
Result<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%': "%4" fails because 0 + 2 >= 2, while "%41" passes and
      // gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// What a path or query may carry as written; anything else (a blank, quotes, non-ASCII bytes, ...)
// goes out percent-encoded. "%" stays: escapes are validated before this.
bool sendsAsIs(char c) {
  static constexpr std::string_view KEPT = "-._~!$&'()*+,;=:@/?%";
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || KEPT.find(c) != std::string_view::npos;
}

std::string escapeForWire(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (sendsAsIs(c)) {
      out.push_back(c);
    } else {
      appendPercentEncoded(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The URL quoted for an error text, with any user information masked: these texts are logged, and
// a password must not reach a log.
std::string quoteRedacted(std::string_view url) {
  std::string out(url);
  if (auto sep = out.find("://"); sep != std::string::npos) {
    const auto start = sep + 3;
    const auto end = out.find_first_of("/?#", start);
    const auto authority = std::string_view(out).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) out.replace(start, at, "***");
  }
  out.insert(out.begin(), '"');
  out.push_back('"');
  return out;
}

bool isHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

bool validPort(std::string_view port) {
  // Five digits at most, so stoi below cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
    return false;
  return std::stoi(std::string(port)) <= 65535;
}

// A DNS name or IPv4 address, or a bracketed IPv6 address, optionally followed by ":port".
bool validHost(std::string_view host) {
  std::string_view name = host;
  std::string_view rest;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    // close == 1 is "[]", an address with nothing in it.
    if (close == std::string_view::npos || close == 1) return false;
    auto inner = host.substr(1, close - 1);
    if (!std::all_of(inner.begin(), inner.end(),
                     [](char c) { return isHex(c) || c == ':' || c == '.'; }))
      return false;
    rest = host.substr(close + 1);
  } else {
    auto colon = host.find(':');
    name = host.substr(0, colon);
    // An IPv6 address without brackets fails here or at the port check: "::1" has an empty name
    // before its first colon.
    if (name.empty() || !std::all_of(name.begin(), name.end(), isHostNameChar)) return false;
    if (colon != std::string_view::npos) rest = host.substr(colon);
  }
  if (rest.empty()) return true;
  // Whatever follows the name must be a full port, so a bare trailing colon is refused.
  return rest.front() == ':' && validPort(rest.substr(1));
}

}  // namespace

Result<Url> parseUrl(std::string_view url) {
  // Built up front because every error below quotes the URL, and none may quote it unmasked.
  const std::string quoted = quoteRedacted(url);
  // Refuses line breaks among others, which could otherwise split a request line or a log line.
  // Blanks and non-ASCII bytes pass here; in a path or query they are percent-encoded for sending.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
      }))
    return fail("URL " + quoted + " holds a control character");

  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("URL " + quoted + " has no scheme");
  Url out;
  out.scheme = std::string(url.substr(0, sep));
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  if (out.scheme != "http" && out.scheme != "https")
    return fail("URL " + quoted + " has an unsupported scheme");

  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view rawPath = slash == std::string_view::npos ? "" : rest.substr(slash);

  if (authority.empty()) return fail("URL " + quoted + " has no host");
  // validHost would refuse the '@' as well; testing it first gives an error that names the cause.
  if (authority.find('@') != std::string_view::npos)
    return fail("URL " + quoted + ": user information in URLs is not supported");
  if (!validHost(authority)) return fail("URL " + quoted + " has an invalid host");
  out.host = std::string(authority);

  auto path = unescape(rawPath, false);
  if (!path) return fail("URL " + quoted + ": " + path.error().message());
  out.path = std::move(*path);
  // Made from the raw path, not the decoded one, so an escaped slash stays escaped on the wire. It
  // relies on unescape having just checked every '%', which escapeForWire lets through.
  out.escapedPath = escapeForWire(rawPath);
  // The query stays raw, but a broken escape in it is caught here, once.
  if (auto q = unescape(out.rawQuery, true); !q)
    return fail("URL " + quoted + ": " + q.error().message());
  return out;
}

// An empty path adds no slash, and an empty query drops the '?' even if the URL had one.
std::string requestUrl(const Url& url) {
  std::string out = url.scheme + "://" + url.host + url.escapedPath;
  if (!url.rawQuery.empty()) {
    out.push_back('?');
    out += escapeForWire(url.rawQuery);
  }
  return out;
}

// Splits before decoding, so an escaped '&' or '=' stays part of its name or value:
// "a=1&&b&c=x%3Dy" gives (a, 1), (b, empty) and (c, x=y). Order and duplicates are kept, and empty
// pieces are skipped.
Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto name = unescape(piece.substr(0, eq), true);
    if (!name) return fail("query: " + name.error().message());
    auto value = unescape(eq == std::string_view::npos ? "" : piece.substr(eq + 1), true);
    if (!value) return fail("query: " + value.error().message());
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

// Returns the bare name in lower case, without port or brackets, or an empty string when the URL
// does not parse. For "[::1]:8080" the bracket closes at 4, so three characters from 1 give "::1".
std::string hostNameOf(std::string_view url) {
  auto parsed = parseUrl(url);
  if (!parsed) return {};
  std::string host = parsed->host;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

// Compares exactly, so it needs the form hostNameOf returns.
bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

void warnIfPlainHttp(std::string_view what, std::string_view url) {
  auto parsed = parseUrl(url);
  if (!parsed || parsed->scheme != "http" || isLoopbackHost(hostNameOf(url))) return;
  static std::mutex mutex;
  static std::set<std::string, std::less<>> warned;
  {
    std::lock_guard lock(mutex);
    // Warns once per spelling of a URL for the life of the process. The lock ends with this block,
    // so logging does not hold up other callers.
    if (!warned.emplace(url).second) return;
  }
  logs::kymoLogger().warn(
      "The {} endpoint {} is plain http: its requests, tasks, pushes and upgrade offers travel "
      "unencrypted and unauthenticated",
      what, json::logSafe(url));
}

}  // namespace agent::utils
