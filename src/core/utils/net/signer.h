#pragma once
// Request signing, scheme "SDK-HMAC-SHA256". A Signer is made for one request (see
// utils/http_client.h for where its keys come from) and computes the "Authorization" value. The
// intermediate steps are public so a mismatch can be traced to the step that differs.
#include <chrono>
#include <string>
#include <string_view>

#include "core/utils/net/http_request.h"
#include "core/utils/text/errors.h"

namespace agent::utils {

inline constexpr const char* SIGN_ALGORITHM = "SDK-HMAC-SHA256";
inline constexpr const char* SIGN_TERMINATOR = "sdk_request";
inline constexpr const char* SIGN_KEY_PREFIX = "SDK";
inline constexpr const char* HEADER_X_DATE = "x-sdk-date";

struct Signer {
  std::string AccessKey;
  std::string SecretKey;
  std::string AKSKToken;
  std::string Region;
  std::string Service;
  std::chrono::sys_seconds reqTime{};

  // The "Authorization" value for `req`, which must already carry every header to be signed,
  // "x-sdk-date" included. Fills `reqTime`. May reorder the values of a header (they are signed
  // sorted); never changes the body. Errors: "Verify failed, req is nil", "No x-sdk-date in
  // request.", a malformed date, a URL that does not parse.
  Result<std::string> GetAuthorization(HttpRequest* req);
};

// The steps, each as the scheme defines it. The two that parse the URL fail on what parseUrl or
// parseQuery refuse.
Result<std::string> CanonicalRequest(HttpRequest& req);  // sorts header values in place
std::string canonicalURI(std::string_view decodedPath);
Result<std::string> canonicalQueryString(std::string_view rawQuery);
std::string canonicalHeaders(HttpRequest& req, std::string_view host);
std::string signedHeaders(const HttpRequest& req);
std::string trimString(std::string_view value);
std::string queryEscape(std::string_view s);
std::string payloadHash(std::string_view body);  // hex SHA-256; the body is only read
std::string credentialScope(std::chrono::sys_seconds t, std::string_view region,
                            std::string_view service);
std::string stringToSign(std::string_view canonicalRequest, std::chrono::sys_seconds t,
                         std::string_view scope);
std::string generateSigningKey(std::string_view secretKey, std::chrono::sys_seconds t,
                               std::string_view region, std::string_view service);   // raw bytes
std::string signStringToSign(std::string_view toSign, std::string_view signingKey);  // hex
std::string AuthHeaderValue(std::string_view signature, std::string_view accessKey,
                            std::string_view scope, std::string_view signedHeaderNames);

// yyyyMMddTHHmmssZ (UTC) both ways.
std::string formatSdkDate(std::chrono::sys_seconds t);
Result<std::chrono::sys_seconds> parseSdkDate(std::string_view text);

}  // namespace agent::utils
