#pragma once
// Checking a request's SDK-HMAC-SHA256 signature with the agent's own signing steps: the canonical
// request is rebuilt from what arrived (method, target, the signed headers only, the raw body).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsim/keys.h"
#include "cloudsim/types.h"
#include "core/utils/text/errors.h"

namespace cloudsim {

struct AuthorizationParts {
  std::string algorithm;
  std::string accessKey;
  std::string date;  // yyyyMMdd
  std::string region;
  std::string service;
  std::string terminator;
  std::string signedHeaders;  // as listed, e.g. "content-type;host;x-sdk-date"
  std::string signature;
};

// Splits "SDK-HMAC-SHA256 Credential=AK/date/region/service/sdk_request, SignedHeaders=...,
// Signature=...". The access key may itself contain "/"; the last four credential parts are the
// scope.
agent::utils::Result<AuthorizationParts> parseAuthorization(std::string_view value);

struct Incoming {
  std::string_view method;
  std::string_view target;  // raw, as sent
  const HeaderList& headers;
  std::string_view rawBody;
};

using KeyLookup = std::function<std::optional<KnownKey>(std::string_view access)>;

Verification verifyRequest(const Incoming& in, const KeyLookup& lookup, bool rejectExpired);

}  // namespace cloudsim
