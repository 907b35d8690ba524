/*
 * Checks request signing from its smallest steps up to the finished authorization header. The
 * signature is a chain: the request becomes a canonical text, its hash goes into the string to
 * sign together with the date and scope, and a key derived from the secret signs that. The vector
 * test walks this chain from a fixture file and then lets Signer do it in one call, which must
 * give the same header. The remaining tests fix the rules for paths, queries, header values and
 * dates, where one different byte changes the signature, and the errors for requests that cannot
 * be signed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/utils/net/signer.h"
#include "platform/crypto.h"

using namespace agent::utils;
using namespace std::chrono;

namespace {

// Turns two hex digits into one byte, so "6a" becomes 'j'. Bodies are stored this way in the
// fixture because JSON text cannot hold arbitrary bytes. An odd last digit is ignored.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A missing fixture file leaves the text empty and the parser throws, so the test fails and does
// not pass with nothing checked.
nlohmann::json loadVectors() {
  std::ifstream in(std::string(AGENT_FIXTURES_DIR) + "/signing-vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Builds a request that is ready to sign. No Host header is set, since signing takes the host from
// the URL, and the method is left at its default, which the canonical request test expects to be
// POST.
HttpRequest signedRequest(std::string url, std::string body = {}) {
  HttpRequest req;
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers.set("Content-Type", "application/json; charset=UTF-8");
  req.headers.set("X-Sdk-Date", "20260305T070809Z");
  req.headers.set("X-Project-Id", "proj");
  return req;
}

// The same instant as the X-Sdk-Date header above, so tests can compare the time that was read
// with it. Change both together.
constexpr sys_seconds T0 = sys_days{2026y / March / 5} + 7h + 8min + 9s;

}  // namespace

// Vectors from an independent implementation; each step is compared in the order it is computed,
// so the first failure names the step that differs.
TEST(SigningVectors, EveryStepMatches) {
  const auto doc = loadVectors();
  const auto& vectors = doc.at("vectors");
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    const std::string name = v.at("name");
    SCOPED_TRACE("vector " + name);
    // A vector may override a value that the document gives for all vectors. The default is
    // fetched even when it is not used, so the document must hold each of these keys at its top
    // level.
    auto member = [&](const char* key) { return v.value(key, doc.at(key).get<std::string>()); };
    const std::string secret = member("secret_key"), accessKey = member("access_key"),
                      region = member("region"), service = v.at("service");
    const auto t = parseSdkDate(member("x_sdk_date"));
    ASSERT_TRUE(t.has_value()) << t.error().message();

    HttpRequest req;
    req.method = v.at("method");
    req.url = v.at("url");
    // Headers are added and not set, so a vector that repeats a name keeps all of its values.
    for (const auto& h : v.at("headers")) req.headers.add(h.at(0).get<std::string>(), h.at(1));
    const std::string body = fromHex(v.at("body_hex").get<std::string>());
    req.body = body;

    // A vector may leave out intermediate values; those it gives must match.
    auto step = [&](const char* key, const std::string& got, const char* what) {
      if (v.contains(key)) {
        EXPECT_EQ(got, v.at(key).get<std::string>()) << "step: " << what;
      }
    };
    step("payload_sha256", payloadHash(req.body), "payload hash");
    // The canonical step works on a copy because building the headers can reorder a request's
    // values, and the later steps need the request as the vector gave it.
    HttpRequest copy = req;
    const auto canonical = CanonicalRequest(copy);
    ASSERT_TRUE(canonical.has_value()) << canonical.error().message();
    step("canonical_request", *canonical, "canonical request");
    const std::string scope = credentialScope(*t, region, service);
    const std::string toSign = stringToSign(*canonical, *t, scope);
    step("string_to_sign", toSign, "string to sign");
    // The key is raw bytes and not text, so it is turned into hex for the comparison but passed on
    // unchanged to the signing call.
    const std::string key = generateSigningKey(secret, *t, region, service);
    step("signing_key_hex",
         agent::platform::toHex(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
         "signing key");
    const std::string signature = signStringToSign(toSign, key);
    step("signature", signature, "signature");
    ASSERT_TRUE(v.contains("authorization")) << "a vector must give its final value";
    EXPECT_EQ(AuthHeaderValue(signature, accessKey, scope, signedHeaders(req)),
              v.at("authorization"))
        << "step: authorization header";

    // Now the whole chain in one call, on the request itself. If this fails after the single steps
    // passed, the fault lies in how they are put together.
    Signer signer{accessKey, secret, "", region, service};
    const auto auth = signer.GetAuthorization(&req);
    ASSERT_TRUE(auth.has_value()) << auth.error().message();
    EXPECT_EQ(*auth, v.at("authorization")) << "step: GetAuthorization";
    // The signing time has to come from the date header; taking it from the clock would not match
    // the vector.
    EXPECT_EQ(signer.reqTime, *t);
    EXPECT_EQ(req.body, body) << "signing must leave the body to be sent";
  }
}

// Dot segments are resolved first, repeated slashes collapse, and one slash is added at the end if
// there is none. In "/a/./b/../c" the '.' drops out and '..' removes b, which leaves "/a/c/". A
// '..' at the root has nothing to remove. Every other byte outside the unreserved set is
// percent-encoded, upper-case hex, one byte at a time.
TEST(Signer, CanonicalUriCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/V1.0/0a1b/agent-status", "/V1.0/0a1b/agent-status/"},
      {"/a/./b/../c", "/a/c/"},
      {"/a b", "/a%20b/"},
      {"", "/"},
      {"/", "/"},
      {"/../../a", "/a/"},
      {"//a//b/", "/a/b/"},
      {"/a+b", "/a%2Bb/"},
      {"/a:b/\xc3\xa4", "/a%3Ab/%C3%A4/"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(canonicalURI(path), want) << "path " << path;
}

// This escape writes a blank as '+', unlike the canonical query string, which needs %20. The NUL
// case passes its length because a plain C string would end before it.
TEST(Signer, QueryEscapeCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {" ", "+"},
      {"+", "%2B"},
      {"/?&=", "%2F%3F%26%3D"},
      {"\n", "%0A"},
      {std::string("\0\xff", 2), "%00%FF"},
      {"%", "%25"},
      {"a b+c", "a+b%2Bc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(queryEscape(in), want) << "input " << in;
}

// Pairs are decoded, sorted by name and then by value, and encoded again, so different spellings
// of one query sign alike: "a+b" and "a%20b" both end as "a%20b", while an encoded plus stays %2B.
// Empty segments vanish, and a name without '=' gains one.
TEST(Signer, CanonicalQueryStringCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"b=2&a=1&a=0", "a=0&a=1&b=2"},
      {"v=a+b", "v=a%20b"},
      {"v=a%20b", "v=a%20b"},
      {"w=1%2B2", "w=1%2B2"},
      {"e=", "e="},
      {"e", "e="},
      {"a=1&&b=2", "a=1&b=2"},
      {"k=a/b&x=%7e", "k=a%2Fb&x=~"},
      {"a+b=c", "a%20b=c"},
      {"B=1&a=1&_=1", "B=1&_=1&a=1"},  // byte order: upper case, then '_', then lower case
  };
  for (const auto& [raw, want] : cases) {
    const auto got = canonicalQueryString(raw);
    ASSERT_TRUE(got.has_value()) << raw << ": " << got.error().message();
    EXPECT_EQ(*got, want) << "query " << raw;
  }
  // A '%' without two hex digits behind it is an error. Passing it through would sign a query with
  // no clear meaning.
  EXPECT_FALSE(canonicalQueryString("a=%zz").has_value());
  EXPECT_FALSE(canonicalQueryString("a=1&b=%4").has_value());
}

// Blanks at both ends go and inner runs shrink to one, except between double quotes, where the
// text is kept. In the row that starts with a quote, the two blanks inside stay and the two after
// the closing quote become one.
TEST(Signer, TrimStringCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a  b \"x  y\"", "a b \"x  y\""},
      {" \t lead   trail \r\n", "lead trail"},
      {"a     b", "a b"},
      {"a\t\tb", "a\t\tb"},   // tabs are not collapsed
      {"a \t  b", "a \t b"},  // nor do they join a run of blanks
      {"\"  \"  x", "\"  \" x"},
      {"x\"  ", "x\""},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimString(in), want) << "value [" << in << "]";
}

TEST(Signer, SignedAndCanonicalHeaders) {
  HttpRequest req = signedRequest("http://127.0.0.1:8080/x");
  // The host is listed although no such header was set, and the names come out in lower case and
  // sorted.
  EXPECT_EQ(signedHeaders(req), "content-type;host;x-project-id;x-sdk-date");

  req.headers.add("X-Multi", "zeta");
  req.headers.add("X-Multi", " alpha  beta ");
  // Values of one name are sorted as they were given, then trimmed and joined with a comma. "
  // alpha  beta " sorts before "zeta" because a blank is lower than any letter, and it is written
  // as "alpha beta".
  EXPECT_EQ(canonicalHeaders(req, "127.0.0.1:8080"),
            "content-type:application/json; charset=UTF-8\n"
            "host:127.0.0.1:8080\n"
            "x-multi:alpha beta,zeta\n"
            "x-project-id:proj\n"
            "x-sdk-date:20260305T070809Z\n");
  // The request's own values come out sorted (untrimmed) as they are signed.
  EXPECT_EQ(*req.headers.values("x-multi"), (std::vector<std::string>{" alpha  beta ", "zeta"}));
}

TEST(Signer, ScopeAndStringToSign) {
  HttpRequest req = signedRequest("https://metrics.example/V1.0/proj/agent-status", "{}");
  const auto canonical = CanonicalRequest(req);
  ASSERT_TRUE(canonical.has_value());
  // The empty line after the path is the query string, which must keep its place even if the URL
  // has none.
  EXPECT_TRUE(canonical->starts_with("POST\n/V1.0/proj/agent-status/\n\n")) << *canonical;
  EXPECT_NE(canonical->find("\nhost:metrics.example\n"), std::string::npos) << *canonical;

  const std::string scope = credentialScope(T0, "r1", "HB");
  EXPECT_EQ(scope, "20260305/r1/HB/sdk_request");
  const std::string toSign = stringToSign(*canonical, T0, scope);
  EXPECT_TRUE(toSign.starts_with("SDK-HMAC-SHA256\n20260305T070809Z\n20260305/r1/HB/sdk_request\n"))
      << toSign;

  Signer signer{"AK", "SK", "", "r1", "HB"};
  const auto auth = signer.GetAuthorization(&req);
  ASSERT_TRUE(auth.has_value()) << auth.error().message();
  // Only the part before the signature is compared; the signature values themselves are covered by
  // the vectors.
  EXPECT_TRUE(
      auth->starts_with("SDK-HMAC-SHA256 Credential=AK/20260305/r1/HB/sdk_request, "
                        "SignedHeaders=content-type;host;x-project-id;x-sdk-date, "
                        "Signature="))
      << *auth;
  EXPECT_EQ(signer.reqTime, T0);
}

TEST(Signer, EmptyBodyHash) {
  // The SHA-256 of zero bytes: an empty body is hashed like any other and not left blank.
  EXPECT_EQ(payloadHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Signer, SdkDateFormatAndParse) {
  EXPECT_EQ(formatSdkDate(T0), "20260305T070809Z");
  EXPECT_EQ(formatSdkDate(sys_days{1999y / December / 31} + 23h + 59min + 59s), "19991231T235959Z");
  const auto leap = parseSdkDate("20240229T000000Z");
  ASSERT_TRUE(leap.has_value());
  EXPECT_EQ(*leap, sys_seconds{sys_days{2024y / February / 29}});
  EXPECT_EQ(parseSdkDate("20260305T070809Z").value(), T0);

  // Several entries have the right length of 16, such as the one with the T a place too early or
  // the one with a sign in the year, so a length check alone would let them through. Others have
  // the right shape but name a day, hour, minute or second that does not exist.
  for (const char* bad :
       {"", "20260305T070809", "20260305 070809Z", "2026-03-05T07:08:09Z", "20261305T070809Z",
        "20250229T070809Z", "20260300T070809Z", "20260305T240809Z", "20260305T076009Z",
        "20260305T070860Z", "20260305t070809Z", "20260305T070809z", "20260305T070809Z ",
        "+0260305T070809Z", "2026035T0708090Z"}) {
    EXPECT_FALSE(parseSdkDate(bad).has_value()) << "accepted [" << bad << "]";
  }
}

// A request that cannot be signed gives an error value, null pointer included, and the message
// texts are part of what callers see.
TEST(Signer, GetAuthorizationErrors) {
  Signer signer{"AK", "SK", "", "r1", "KYMO"};
  auto nil = signer.GetAuthorization(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().message(), "Verify failed, req is nil");

  HttpRequest noDate = signedRequest("http://127.0.0.1:8080/x", "payload");
  noDate.headers.remove("X-Sdk-Date");
  auto missing = signer.GetAuthorization(&noDate);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No x-sdk-date in request.");
  EXPECT_EQ(noDate.body, "payload");

  // A header that is present but empty is reported like a missing one, not as a malformed date.
  noDate.headers.set("x-sdk-date", "");
  auto empty = signer.GetAuthorization(&noDate);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "No x-sdk-date in request.");

  HttpRequest malformed = signedRequest("http://127.0.0.1:8080/x");
  malformed.headers.set("X-Sdk-Date", "2026-03-05T07:08:09Z");
  auto bad = signer.GetAuthorization(&malformed);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("2026-03-05T07:08:09Z"), std::string::npos)
      << bad.error().message();

  // A broken percent escape in the path or in the query must stop the signing, since no canonical
  // form exists for it.
  HttpRequest badUrl = signedRequest("http://127.0.0.1:8080/a%zz");
  EXPECT_FALSE(signer.GetAuthorization(&badUrl).has_value());
  HttpRequest badQuery = signedRequest("http://127.0.0.1:8080/a?x=%");
  EXPECT_FALSE(signer.GetAuthorization(&badQuery).has_value());
}

TEST(Signer, DateHeaderFoundIgnoringCaseFirstValueWins) {
  HttpRequest req = signedRequest("http://127.0.0.1:8080/x");
  req.headers.remove("X-Sdk-Date");
  req.headers.add("X-SDK-DATE", "20260305T070809Z");
  // The second value is no date at all, so success proves that only the first one is read.
  req.headers.add("X-SDK-DATE", "not a date");
  Signer signer{"AK", "SK", "", "r1", "KYMO"};
  const auto auth = signer.GetAuthorization(&req);
  ASSERT_TRUE(auth.has_value()) << auth.error().message();
  EXPECT_EQ(signer.reqTime, T0);
}

TEST(Signer, BinaryBodyIsSignedWholeAndKept) {
  // The length is given because the body holds a NUL, at which a C string would end after "gz".
  const std::string body("gz\0\x1f\x8b tail", 10);
  HttpRequest a = signedRequest("http://127.0.0.1:8080/x", body);
  // The first three bytes are "gz" and the NUL. A hash that stopped at the NUL would see the same
  // two letters in both bodies and sign them alike.
  HttpRequest b = signedRequest("http://127.0.0.1:8080/x", body.substr(0, 3));
  Signer signer{"AK", "SK", "", "r1", "MAVRO"};
  const auto authA = signer.GetAuthorization(&a);
  const auto authB = signer.GetAuthorization(&b);
  ASSERT_TRUE(authA && authB);
  EXPECT_NE(*authA, *authB) << "bytes after a NUL must be signed too";
  EXPECT_EQ(a.body, body);
}
