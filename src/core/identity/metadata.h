#pragma once
// The instance metadata service: identity of this host and temporary keys.
#include <chrono>
#include <string>
#include <string_view>

#include "core/identity/key_state.h"
#include "core/utils/net/http_client.h"
#include "core/utils/text/errors.h"

namespace agent::utils {

struct MetaData {
  std::string InstanceId;
  std::string ProjectId;
  std::string RegionId;  // never filled
  std::string ExternalService;
  std::string AppTask;
};

inline constexpr const char* META_DATA_PATH = "/openstack/latest/meta_data.json";
inline constexpr const char* SECURITY_KEY_PATH = "/openstack/latest/securitykey";
inline constexpr const char* EXTERNAL_SERVICE_DARV = "SERVICE.DARV";
inline constexpr const char* EXTERNAL_SERVICE_ZOLK = "AGT.ZOLK";

// Decodes meta_data.json; an error when "uuid", "project_id" or
// meta."metering.resourcespeccode" is missing.
Result<MetaData> parseMetaData(std::string_view body);

// Fetches and decodes meta_data.json from `endpoint`.
Result<MetaData> getConfFromOpenstack(HttpClient& http, const std::string& endpoint);

// Decodes "credential" of the securitykey document; the error names the missing key.
Result<SecurityData> parseSecurityToken(std::string_view body);

// Fetches the temporary keys into `keys` when its isNeedFreshAKSK says so at `now`; up to three
// attempts. Returns AkskStrInvalid when no attempt gave a usable document.
Result<void> getAKSKFromOpenStack(HttpClient& http, KeyState& keys, const std::string& endpoint,
                                  std::chrono::system_clock::time_point now);

// The text form of a metadata record in log lines.
std::string toString(const MetaData& m);

}  // namespace agent::utils
