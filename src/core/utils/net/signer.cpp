/*
 * Turns a request into its Authorization value in a chain where each step feeds the next.
 * CanonicalRequest flattens the method, path, query, headers and body hash into one text;
 * stringToSign wraps the hash of that text with the time and scope; generateSigningKey derives a
 * key for the same day, region and service; and the HMAC of the two becomes the signature.
 * GetAuthorization runs the chain and takes the time from the request's own date header. The steps
 * are free functions that share no state, but canonicalHeaders reorders header values inside the
 * request.
 */
#include "core/utils/net/signer.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/utils/net/url.h"
#include "platform/crypto.h"

namespace agent::utils {
namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// Meant for queryEscape output, where a '+' can only be a blank because a literal plus has already
// been percent-encoded. On unescaped text it would turn real plus signs into blanks.
void replacePlus(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '+')
      out += "%20";
    else
      out.push_back(c);
  }
  s = std::move(out);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string formatDay(std::chrono::sys_seconds t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::string formatSdkDate(std::chrono::sys_seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::hh_mm_ss hms{t - day};
  return fmt::format("{}T{:02}{:02}{:02}Z", formatDay(t), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

Result<std::chrono::sys_seconds> parseSdkDate(std::string_view text) {
  auto bad = [&] {
    return fail("x-sdk-date \"" + std::string(text) +
                "\" is not a UTC time written yyyyMMddTHHmmssZ");
  };
  // The length test comes first, so the fixed indexes here and below stay in range.
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return bad();
  // Covers every position except the 'T' and the 'Z', so num() can subtract '0' without meeting a
  // non-digit.
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
    if (text[i] < '0' || text[i] > '9') return bad();
  // Reads n digits from pos: for "07" v goes 0, then 0 * 10 + 7 = 7.
  auto num = [&](std::size_t pos, std::size_t n) {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year{num(0, 4)},
                                        std::chrono::month{static_cast<unsigned>(num(4, 2))},
                                        std::chrono::day{static_cast<unsigned>(num(6, 2))}};
  const int h = num(9, 2), m = num(11, 2), s = num(13, 2);
  // ok() refuses days the calendar lacks, such as 30 February. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return bad();
  return std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{m} +
         std::chrono::seconds{s};
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendPercentEncoded(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Normalises the decoded path segment by segment, then escapes each one, so the separators
// themselves stay unescaped. "/a/./b/../c d" keeps "a", drops ".", pushes and pops "b", and ends
// as "/a/c%20d/". Because the input is already decoded, an escaped slash in the URL counts as a
// separator here.
std::string canonicalURI(std::string_view decodedPath) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto slash = decodedPath.find('/', start);
    const auto piece = decodedPath.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "..") {
      // A ".." above the root is dropped rather than refused.
      if (!pieces.empty()) pieces.pop_back();
    } else if (!piece.empty() && piece != ".") {
      pieces.push_back(queryEscape(piece));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Appended piecewise: at -O3 GCC 12 gives a false -Wrestrict on "literal" + std::string
  // temporary (GCC bugs 105329, 105651), and warnings are errors.
  std::string out = "/";
  out += join(pieces, "/");
  replacePlus(out);
  // The result ends in a slash whatever the URL had; an empty path is already "/" and gains no
  // second one.
  if (!out.ends_with('/')) out.push_back('/');
  return out;
}

// Decodes and re-encodes each pair, so different spellings of the same query give the same text. A
// name without a value still gets its "=": "b=2&a" becomes "a=&b=2". Repeated pairs are kept.
Result<std::string> canonicalQueryString(std::string_view rawQuery) {
  auto pairs = parseQuery(rawQuery);
  if (!pairs) return fail(pairs.error());
  std::vector<std::string> parts;
  parts.reserve(pairs->size());
  for (const auto& [name, value] : *pairs) {
    std::string part = queryEscape(name) + "=" + queryEscape(value);
    replacePlus(part);
    parts.push_back(std::move(part));
  }
  std::sort(parts.begin(), parts.end());
  return join(parts, "&");
}

// Strips white space at both ends, then shrinks each run of blanks outside double quotes to one.
// The quotes stay in the output: a, three blanks, then "b  c" in quotes keeps one blank before the
// quote and both inside it. Inner tabs are left alone, as only ' ' is collapsed.
std::string trimString(std::string_view value) {
  while (!value.empty() && isWhiteSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && isWhiteSpace(value.back())) value.remove_suffix(1);
  std::string out;
  out.reserve(value.size());
  bool inQuotes = false;
  for (char c : value) {
    if (c == '"')
      inQuotes = !inQuotes;
    else if (c == ' ' && !inQuotes && !out.empty() && out.back() == ' ')
      continue;
    out.push_back(c);
  }
  return out;
}

std::string canonicalHeaders(HttpRequest& req, std::string_view host) {
  std::vector<std::string> lines;
  for (auto& [name, values] : req.headers) {
    // Sorts the request's own list, not a copy, so the values also go out in the order that was
    // signed.
    std::sort(values.begin(), values.end());
    std::string line = asciiLower(name) + ":";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) line.push_back(',');
      line += trimString(values[i]);
    }
    lines.push_back(std::move(line));
  }
  lines.push_back("host:" + std::string(host));
  std::sort(lines.begin(), lines.end());
  // The final newline, together with the one CanonicalRequest puts after this part, leaves an
  // empty line before the signed header names.
  return join(lines, "\n") + "\n";
}

// Must name the same headers that canonicalHeaders writes out, so both walk the whole set and add
// "host" themselves.
std::string signedHeaders(const HttpRequest& req) {
  std::vector<std::string> names;
  for (const auto& entry : req.headers) names.push_back(asciiLower(entry.first));
  names.emplace_back("host");
  std::sort(names.begin(), names.end());
  return join(names, ";");
}

// Serves both the request body and the canonical request. An empty body still yields a digest,
// that of the empty string.
std::string payloadHash(std::string_view body) {
  return platform::toHex(platform::sha256(body));
}

// The order in which the format arguments are evaluated does not matter: canonicalHeaders reorders
// values only, while signedHeaders reads only names.
Result<std::string> CanonicalRequest(HttpRequest& req) {
  auto url = parseUrl(req.url);
  if (!url) return fail(url.error());
  auto query = canonicalQueryString(url->rawQuery);
  if (!query) return fail(query.error());
  // One format call rather than "\n" + part, for the same false -Wrestrict as in canonicalURI.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, canonicalURI(url->path), *query,
                     canonicalHeaders(req, url->host), signedHeaders(req), payloadHash(req.body));
}

// The day, region and service here must be those given to generateSigningKey, since the scope
// tells the receiver which key to derive.
std::string credentialScope(std::chrono::sys_seconds t, std::string_view region,
                            std::string_view service) {
  return fmt::format("{}/{}/{}/{}", formatDay(t), region, service, SIGN_TERMINATOR);
}

std::string stringToSign(std::string_view canonicalRequest, std::chrono::sys_seconds t,
                         std::string_view scope) {
  return fmt::format("{}\n{}\n{}\n{}", SIGN_ALGORITHM, formatSdkDate(t), scope,
                     payloadHash(canonicalRequest));
}

// Chains four HMACs: the prefixed secret keys the first, over the day, and each raw digest keys
// the next, over region, service and terminator in turn. Changing the order changes the key. The
// result is binary and may hold zero bytes, so it must travel with its length.
std::string generateSigningKey(std::string_view secretKey, std::chrono::sys_seconds t,
                               std::string_view region, std::string_view service) {
  std::string key = std::string(SIGN_KEY_PREFIX) + std::string(secretKey);
  const std::string day = formatDay(t);
  for (std::string_view part :
       {std::string_view(day), region, service, std::string_view(SIGN_TERMINATOR)}) {
    const auto mac = platform::hmacSha256(key, part);
    key.assign(reinterpret_cast<const char*>(mac.data()), mac.size());
  }
  return key;
}

std::string signStringToSign(std::string_view toSign, std::string_view signingKey) {
  return platform::toHex(platform::hmacSha256(signingKey, toSign));
}

std::string AuthHeaderValue(std::string_view signature, std::string_view accessKey,
                            std::string_view scope, std::string_view signedHeaderNames) {
  return fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", SIGN_ALGORITHM,
                     accessKey, scope, signedHeaderNames, signature);
}

Result<std::string> Signer::GetAuthorization(HttpRequest* req) {
  if (req == nullptr) return fail("Verify failed, req is nil");
  const std::string* date = req->headers.get(HEADER_X_DATE);
  if (date == nullptr || date->empty()) return fail("No x-sdk-date in request.");
  auto t = parseSdkDate(*date);
  if (!t) return fail(t.error());
  // Set only once the date has parsed; an earlier failure leaves the previous value.
  reqTime = *t;

  auto canonical = CanonicalRequest(*req);
  if (!canonical) return fail(canonical.error());
  const std::string scope = credentialScope(reqTime, Region, Service);
  const std::string toSign = stringToSign(*canonical, reqTime, scope);
  const std::string key = generateSigningKey(SecretKey, reqTime, Region, Service);
  // Any header added, removed or changed after this point no longer matches the signature.
  return AuthHeaderValue(signStringToSign(toSign, key), AccessKey, scope, signedHeaders(*req));
}

}  // namespace agent::utils
