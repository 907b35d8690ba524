/*
 * Fetches two JSON documents from the metadata service and decodes them: the host's identity into
 * MetaData and the temporary keys into SecurityData. Each fetch joins a base URL to a fixed path
 * and hands the body to its parser. Identity goes back to the caller, while keys are stored in the
 * KeyState passed in, which also decides whether a request is needed at all.
 */
#include "core/identity/metadata.h"

#include "core/logs/loggers.h"
#include "core/utils/text/json.h"

namespace agent::utils {

std::string toString(const MetaData& m) {
  return "{InstanceId:" + m.InstanceId + " ProjectId:" + m.ProjectId + " RegionId:" + m.RegionId +
         " ExternalService:" + m.ExternalService + " AppTask:" + m.AppTask + "}";
}

Result<MetaData> parseMetaData(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(doc.error());
  auto requiredString = [&](std::string_view key) -> Result<std::string> {
    const json::Json* v = json::find(*doc, key);
    if (!v) return fail("key \"" + std::string(key) + "\" not found in meta data");
    if (!v->is_string()) return fail("key \"" + std::string(key) + "\" is not a string");
    return v->get<std::string>();
  };
  MetaData m;
  auto uuid = requiredString("uuid");
  if (!uuid) return std::unexpected(uuid.error());
  m.InstanceId = *uuid;
  auto project = requiredString("project_id");
  if (!project) return std::unexpected(project.error());
  m.ProjectId = *project;

  const json::Json* meta = json::find(*doc, "meta");
  // The app task is optional: a missing or non-string value only leaves AppTask empty.
  const json::Json* appTask = meta ? json::find(*meta, "__app_task") : nullptr;
  if (appTask && appTask->is_string()) {
    m.AppTask = appTask->get<std::string>();
    logs::kymoLogger().debug("Get AppTask is:{}.", m.AppTask);
  } else {
    logs::kymoLogger().debug("Get AppTask error is:{}.", "key \"__app_task\" not found");
  }
  const json::Json* spec = meta ? json::find(*meta, "metering.resourcespeccode") : nullptr;
  if (!spec) return fail("key \"metering.resourcespeccode\" not found in meta data");
  // A value that is not a string is searched in its JSON text. One such as "physical.x" sets
  // SERVICE.DARV; without "physical", ExternalService stays empty.
  std::string raw = spec->is_string() ? spec->get<std::string>() : spec->dump();
  if (raw.find("physical") != std::string::npos) {
    m.ExternalService = EXTERNAL_SERVICE_DARV;
    logs::kymoLogger().info("Get External Service of DARV from metadata.");
  }
  return m;
}

Result<MetaData> getConfFromOpenstack(HttpClient& http, const std::string& endpoint) {
  // Plain concatenation, so endpoint must not end in a slash; parseGeneralConfig strips it.
  auto body = http.HTTPGet(endpoint + META_DATA_PATH);
  if (!body) return std::unexpected(body.error());
  return parseMetaData(*body);
}

Result<SecurityData> parseSecurityToken(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(doc.error());
  const json::Json* cred = json::find(*doc, "credential");
  SecurityData d;
  struct Field {
    const char* key;
    std::string SecurityData::*member;
  };
  static constexpr Field kFields[] = {{"access", &SecurityData::access},
                                      {"secret", &SecurityData::secret},
                                      {"securitytoken", &SecurityData::securitytoken},
                                      {"expires_at", &SecurityData::expires_at}};
  for (const auto& f : kFields) {
    // If the whole credential object is absent, the first field fails, so the error names
    // credential.access.
    const json::Json* v = cred ? json::find(*cred, f.key) : nullptr;
    if (!v || !v->is_string()) {
      logs::kymoLogger().error("Failed to get {} from aksk data", f.key);
      return fail(std::string("credential.") + f.key + " is missing or not a string");
    }
    d.*f.member = v->get<std::string>();
  }
  return d;
}

Result<void> getAKSKFromOpenStack(HttpClient& http, KeyState& keys, const std::string& endpoint,
                                  std::chrono::system_clock::time_point now) {
  // Success here means that no renewal was due; nothing is requested.
  if (!keys.isNeedFreshAKSK(now)) return {};
  logs::kymoLogger().info("Need to refresh aksk");
  std::string body;
  bool ok = false;
  // A failed request and a body lacking one of the four names each use up an attempt, and the next
  // follows without a pause. The text search is a cheap filter; parseSecurityToken still checks
  // the structure.
  for (int attempt = 0; attempt < RETRY_COUNT && !ok; ++attempt) {
    auto got = http.HTTPGet(endpoint + SECURITY_KEY_PATH);
    if (!got) continue;
    const std::string& b = *got;
    ok = b.find("expires_at") != std::string::npos && b.find("access") != std::string::npos &&
         b.find("secret") != std::string::npos && b.find("securitytoken") != std::string::npos;
    if (ok) body = std::move(*got);
  }
  if (!ok) {
    logs::kymoLogger().error("AKSK data is invalid");
    return fail(logdErrors().AkskStrInvalid);
  }
  auto parsed = parseSecurityToken(body);
  if (!parsed) {
    logs::kymoLogger().error("Failed to parse AKSK:{}", parsed.error().message());
    return {};
  }
  // Reached only with all four fields decoded, so a failed renewal leaves the previous keys in
  // place.
  keys.setApi(std::move(*parsed));
  return {};
}

}  // namespace agent::utils
