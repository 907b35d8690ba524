/*
 * Builds the simulator's metadata, key and endpoint answers. The two metadata answers assemble a
 * document, leave out the members named in an omit set, and pass it to docReply, which can replace
 * it with garbage or a 404 according to the mode. Endpoint answers are chosen by route alone.
 */
#include "cloudsim/documents.h"

#include "cloudsim/keys.h"
#include "core/utils/text/json.h"

namespace cloudsim {
namespace {

using agent::utils::json::OrderedJson;

// Garbage is sent with status 200, so a client notices it only by parsing the body. In that mode
// and in NotFound the document passed in is ignored.
Reply docReply(DocMode mode, const OrderedJson& doc) {
  switch (mode) {
    case DocMode::Garbage:
      return Reply::json(200, "<html>not a document{");
    case DocMode::NotFound: {
      Reply r = Reply::json(404, "404 Not Found");
      r.headers.emplace_back("Content-Type", "text/plain");
      return r;
    }
    case DocMode::Normal:
      break;
  }
  return Reply::json(200, agent::utils::json::dump(doc));
}

}  // namespace

Reply metaDataReply(const MetadataDoc& doc) {
  // One flat set of names covers both levels: omitting "meta" drops the whole object, while
  // "__app_task" drops just that member and can leave "meta" empty. The name and the availability
  // zone cannot be omitted.
  auto keep = [&](const char* name) { return !doc.omit.contains(name); };
  OrderedJson d = OrderedJson::object();
  if (keep("uuid")) d["uuid"] = doc.instanceId;
  d["name"] = "cloudsim-host";
  d["availability_zone"] = "sim-az-1";
  if (keep("project_id")) d["project_id"] = doc.projectId;
  if (keep("meta")) {
    OrderedJson meta = OrderedJson::object();
    if (keep("__app_task")) meta["__app_task"] = doc.appTask;
    if (keep("metering.resourcespeccode")) meta["metering.resourcespeccode"] = doc.resourceSpecCode;
    d["meta"] = std::move(meta);
  }
  return docReply(doc.mode, d);
}

Reply securityKeyReply(const TemporaryKey& key, const KeyPolicy& policy) {
  auto keep = [&](const char* name) { return !policy.omit.contains(name); };
  OrderedJson d = OrderedJson::object();
  // Omitting "credential" leaves an empty object, still served as a valid document in Normal mode.
  if (keep("credential")) {
    OrderedJson c = OrderedJson::object();
    if (keep("access")) c["access"] = key.access;
    if (keep("secret")) c["secret"] = key.secret;
    if (keep("securitytoken")) c["securitytoken"] = key.token;
    if (keep("expires_at")) c["expires_at"] = formatExpiresAt(key.expiresAt);
    d["credential"] = std::move(c);
  }
  return docReply(policy.mode, d);
}

std::string hbResponseJson(const HbAnswer& a) {
  OrderedJson d = {{"version", a.version},
                   {"download_url", a.downloadUrl},
                   {"mavro_config", a.mavroConfig},
                   {"kymo_config", a.kymoConfig},
                   {"md5", a.md5}};
  return agent::utils::json::dump(d);
}

std::string assistantHeartbeatJson(bool assistSwitch) {
  OrderedJson d = {{"config", {{"assist_switch", assistSwitch}}}};
  return agent::utils::json::dump(d);
}

Reply defaultEndpointReply(Route r) {
  switch (r) {
    case Route::AgentStatus:
      // The default HbAnswer repeats the agent's own version and leaves the other members as empty
      // strings, so it offers no upgrade and no configuration.
      return Reply::json(200, hbResponseJson({}));
    case Route::MetricData:
    case Route::DetailedMetricData:
    case Route::Events:
    case Route::ProcessInfo:
    case Route::Logs:
      return Reply::json(201);
    case Route::AssistantHeartbeat:
      return Reply::json(200, assistantHeartbeatJson(false));
    case Route::TaskPull:
      return Reply::json(200, R"({"tasks":[]})");
    case Route::TaskReply:
      return Reply::json(200, R"({"succeeded_list":[]})");
    // Routes without a case above, such as the metadata ones, get a plain-text 404.
    default:
      break;
  }
  Reply nf = Reply::json(404, "404 Not Found");
  nf.headers.emplace_back("Content-Type", "text/plain");
  return nf;
}

std::string rejectionBody(const std::string& reason) {
  // The log endpoint's error shape; the other endpoints' callers only look at the status.
  OrderedJson d = {
      {"message", {{"code", "SIM.0401"}, {"details", "signature rejected: " + reason}}}};
  return agent::utils::json::dump(d);
}

}  // namespace cloudsim
