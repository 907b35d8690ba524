/*
 * Checks a request's signature by rebuilding what the client should have signed and signing it
 * again with the secret on file. parseAuthorization takes the header apart; verifyRequest then
 * looks up the key, checks token and date, rebuilds the request from the listed headers and
 * compares signatures. It stops at the first failure with a specific reason, so a plain "bad
 * signature" means that all the earlier checks passed.
 */
#include "cloudsim/verify.h"

#include <algorithm>

#include "core/utils/net/http_request.h"
#include "core/utils/net/signer.h"

namespace cloudsim {
namespace {

using agent::utils::fail;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a,,b" gives three, and an empty input gives one empty piece. The views
// point into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The name must be given in lower case, as only the header's side is lowered. The first match
// wins, and the pointer is valid as long as the list.
const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (lower(k) == name) return &v;
  return nullptr;
}

// Takes v by value, so the fields filled in so far, such as accessKey, stay in the rejected
// result.
Verification reject(Verification v, std::string reason) {
  v.verdict = Verification::Verdict::Rejected;
  v.reason = std::move(reason);
  return v;
}

}  // namespace

// Expects "ALGORITHM Credential=..., SignedHeaders=..., Signature=...", with the items in any
// order. Missing, unknown or "="-less items are errors; a repeated one overwrites the earlier.
agent::utils::Result<AuthorizationParts> parseAuthorization(std::string_view value) {
  AuthorizationParts p;
  value = trim(value);
  auto space = value.find(' ');
  if (space == std::string_view::npos) return fail("no credential after the algorithm");
  p.algorithm = std::string(value.substr(0, space));
  bool haveCredential = false, haveSigned = false, haveSignature = false;
  for (auto item : split(value.substr(space + 1), ',')) {
    item = trim(item);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) return fail("item without '=': " + std::string(item));
    auto key = item.substr(0, eq);
    auto val = item.substr(eq + 1);
    if (key == "Credential") {
      auto parts = split(val, '/');
      if (parts.size() < 5) return fail("credential has fewer than five parts");
      auto n = parts.size();
      std::string ak(parts[0]);
      // The last four parts are fixed, so an access key may itself contain slashes. With
      // "a/b/20240101/r/s/sdk_request" n is 6, the loop runs for i = 1 only and the key becomes
      // "a/b".
      for (std::size_t i = 1; i + 4 < n; ++i) ak += "/" + std::string(parts[i]);
      p.accessKey = std::move(ak);
      p.date = std::string(parts[n - 4]);
      p.region = std::string(parts[n - 3]);
      p.service = std::string(parts[n - 2]);
      p.terminator = std::string(parts[n - 1]);
      haveCredential = true;
    } else if (key == "SignedHeaders") {
      p.signedHeaders = std::string(val);
      haveSigned = true;
    } else if (key == "Signature") {
      p.signature = std::string(val);
      haveSignature = true;
    } else {
      return fail("unexpected item " + std::string(key));
    }
  }
  if (!haveCredential) return fail("no Credential");
  if (!haveSigned) return fail("no SignedHeaders");
  if (!haveSignature) return fail("no Signature");
  return p;
}

Verification verifyRequest(const Incoming& in, const KeyLookup& lookup, bool rejectExpired) {
  Verification v;
  const std::string* auth = findHeader(in.headers, "authorization");
  if (!auth || auth->empty()) return reject(v, "missing Authorization header");
  auto parts = parseAuthorization(*auth);
  if (!parts) return reject(v, "malformed Authorization header: " + parts.error().message());
  v.accessKey = parts->accessKey;
  if (parts->algorithm != agent::utils::SIGN_ALGORITHM)
    return reject(v, "unsupported algorithm " + parts->algorithm);
  if (parts->terminator != agent::utils::SIGN_TERMINATOR)
    return reject(v, "malformed Authorization header: scope does not end in sdk_request");

  auto key = lookup(parts->accessKey);
  if (!key) return reject(v, "unknown access key " + parts->accessKey);
  // Only a temporary key has a token, so its presence decides whether the token and expiry checks
  // apply.
  v.temporaryKey = key->token.has_value();
  if (key->token) {
    const std::string* token = findHeader(in.headers, "x-security-token");
    if (!token) return reject(v, "missing X-Security-Token for a temporary key");
    if (*token != *key->token) return reject(v, "X-Security-Token does not belong to the key");
    if (rejectExpired && key->expired) return reject(v, "temporary key expired");
  }

  const std::string* date = findHeader(in.headers, agent::utils::HEADER_X_DATE);
  if (!date) return reject(v, "missing X-Sdk-Date header");
  auto when = agent::utils::parseSdkDate(*date);
  if (!when) return reject(v, "bad X-Sdk-Date " + *date);
  // The first eight characters are the day: "20240101T120000Z" needs the credential date
  // "20240101".
  if (parts->date != date->substr(0, 8))
    return reject(v, "credential date " + parts->date + " does not match X-Sdk-Date " + *date);

  const std::string* host = findHeader(in.headers, "host");
  if (!host) return reject(v, "missing Host header");

  // Rebuild the request the client signed: only the headers it lists, every value of each.
  agent::utils::HttpRequest req;
  req.method = std::string(in.method);
  req.url = "http://" + *host + std::string(in.target);
  req.body = std::string(in.rawBody);
  auto listed = split(parts->signedHeaders, ';');
  // The signing date is taken from this header, so the signature has to cover it.
  if (std::find(listed.begin(), listed.end(), agent::utils::HEADER_X_DATE) == listed.end())
    return reject(v, "x-sdk-date is not signed");
  for (auto name : listed) {
    // Host is already part of req.url, so it is not added a second time.
    if (name == "host") continue;
    bool found = false;
    for (const auto& [k, val] : in.headers) {
      // Listed names are compared as they stand, so they must be in lower case.
      if (lower(k) != name) continue;
      req.headers.add(k, val);
      found = true;
    }
    if (!found) return reject(v, "signed header " + std::string(name) + " is missing");
  }
  auto names = agent::utils::signedHeaders(req);
  // Catches a list whose order or form differs from the signer's own, which would otherwise
  // surface only as a bad signature.
  if (names != parts->signedHeaders)
    return reject(v, "SignedHeaders " + parts->signedHeaders + " should read " + names);

  auto canonical = agent::utils::CanonicalRequest(req);
  if (!canonical) return reject(v, "unreadable request target: " + canonical.error().message());
  // Stored before the comparison, so it is available when the signature turns out wrong.
  v.canonicalRequest = std::move(*canonical);
  auto scope = agent::utils::credentialScope(*when, parts->region, parts->service);
  auto toSign = agent::utils::stringToSign(v.canonicalRequest, *when, scope);
  // The key depends on the secret, day, region and service, so a mistake in one of them changes
  // the signature.
  auto signingKey =
      agent::utils::generateSigningKey(key->secret, *when, parts->region, parts->service);
  auto expected = agent::utils::signStringToSign(toSign, signingKey);
  if (expected != parts->signature) return reject(v, "bad signature");
  v.verdict = Verification::Verdict::Accepted;
  return v;
}

}  // namespace cloudsim
