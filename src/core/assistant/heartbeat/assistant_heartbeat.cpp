/*
 * Runs the heartbeat cycle from end to end: gathers host facts into a request, writes it as JSON,
 * posts it, decodes the reply and turns the outcome into one bool on the switch channel.
 * SendHBExec drives that path; missedCycle takes its place when no post could be started, and both
 * record the attempt through updateHBState. The shared state is hbs_, guarded by stateMutex_,
 * which is not held across host lookups, the post or the wait on the channel. A success recorded
 * there makes later requests leave out the environment.
 */
#include "core/assistant/heartbeat/assistant_heartbeat.h"

#include <utility>

#include "core/logs/loggers.h"
#include "core/utils/text/json.h"
#include "platform/build_info.h"
#include "platform/process.h"

namespace agent::assistant::heartbeat {

namespace json = agent::utils::json;
using agent::utils::Error;
using agent::utils::Result;

std::string GetMarshalledRequestBody(const Heartbeat& hb) {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("instance_id").value(hb.InstanceId);
  if (!hb.Version.empty()) w.key("version").value(hb.Version);
  if (!hb.User.empty()) w.key("user").value(hb.User);
  if (hb.Pid != 0) w.key("pid").value(hb.Pid);
  w.key("status").value(hb.Status);
  // Once a success is recorded, getHB leaves EnvInfo empty and the whole object drops out of later
  // bodies. getEnv sets neither Distro nor DistroVersion, so its heartbeats lack those two keys.
  if (hb.EnvInfo) {
    const Env& e = *hb.EnvInfo;
    w.key("env_info")
        .beginObject()
        .key("hostname")
        .value(e.Hostname)
        .key("ip")
        .value(e.IP)
        .key("arch")
        .value(e.Arch)
        .key("os")
        .value(e.OS);
    if (!e.Distro.empty()) w.key("distro").value(e.Distro);
    if (!e.DistroVersion.empty()) w.key("distro_version").value(e.DistroVersion);
    w.endObject();
  }
  w.endObject();
  return out;
}

Result<HBResp> parseHBResp(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(doc.error());
  HBResp r;
  // A bare null decodes to an empty response, not an error, so the cycle still counts as a success
  // while the switch goes off.
  if (doc->is_null()) return r;
  if (!doc->is_object()) return json::cannotUnmarshal("the heartbeat response", *doc);
  const json::Json* config = json::find(*doc, "config");
  if (!config || config->is_null()) return r;
  if (!config->is_object()) return json::cannotUnmarshal("the heartbeat config", *config);
  auto assist = json::getBool(*config, "assist_switch");
  if (!assist) return std::unexpected(assist.error());
  r.Config = HBConfig{.AssistSwitch = *assist};
  return r;
}

std::string getFirstIP(const std::vector<platform::InterfaceAddress>& addrs) {
  const platform::InterfaceAddress* last = nullptr;
  for (const auto& a : addrs) {
    if (!a.loopback) return a.address;
    last = &a;
  }
  return last ? last->address : NO_IP;
}

std::string getFirstIP() {
  auto addrs = platform::interfaceAddresses();
  if (addrs.empty()) {
    // The platform reports a failed listing as an empty one; either way there is nothing to send.
    logs::assistantLogger().error("Get interfaces failed and error is: {}",
                                  "no interface address could be listed");
    return NO_IP;
  }
  return getFirstIP(addrs);
}

std::string getCurrentUser() {
  std::string user = platform::currentUser();
  if (user.empty()) {
    logs::assistantLogger().error("Get current user failed and error is: {}",
                                  "the user of this process could not be looked up");
  }
  return user;
}

std::string getHostname() {
  std::string name = platform::hostName();
  if (name.empty()) {
    logs::assistantLogger().error("Get hostname failed and error is: {}",
                                  "the host name could not be read");
  }
  return name;
}

Heartbeat AssistantHeartbeat::getHB() const {
  // The configuration pointer may be null; the heartbeat then still goes out, with an empty
  // instance_id.
  auto general = client_.context().general.GetConfig();
  return Heartbeat{
      .InstanceId = general ? general->InstanceId : std::string(),
      .Version = ASSISTANT_VERSION,
      .User = getCurrentUser(),
      .Pid = platform::processId(),
      .Status = HB_STATUS_RUNNING,
      .EnvInfo = getEnv(),
  };
}

std::optional<Env> AssistantHeartbeat::getEnv() const {
  {
    // The lock covers the flag alone, so host lookups do not hold up other cycles. Two cycles that
    // overlap before the first success may therefore both carry the environment.
    std::lock_guard lock(stateMutex_);
    if (hbs_.IsEnvReported) return std::nullopt;
  }
  Env env;
  env.Hostname = getHostname();
  env.IP = getFirstIP();
  env.Arch = platform::buildOsArch();
  env.OS = platform::buildOsName();
  return env;
}

std::expected<std::optional<HBResp>, Error> AssistantHeartbeat::sendHB(const Heartbeat& hb) const {
  auto& log = logs::assistantLogger();
  // The writer cannot fail, so the printed form and the sent form are one text.
  std::string body = GetMarshalledRequestBody(hb);
  log.debug("Send heartbeat request body is: {}", body);
  const std::string url = client_.BuildURL(HEARTBEAT_PATH);
  log.debug("MarshalledRequestBody is: {}", body);

  // The body is moved away here, so the log lines that show it have to come earlier.
  auto resp = client_.post(url, std::move(body));
  if (!resp) {
    const Error& e = resp.error().error;
    if (resp.error().step == endpoint::PostFailure::Step::Request) {
      log.error("[Heartbeat]Create request Error: {}", e.message());
    } else {
      // No response came, so there is no body to show.
      log.error("[Heartbeat]Failed to request, url is: {}, error is: {}, response body is: {}", url,
                e.message(), "");
    }
    return std::unexpected(e);
  }
  if (resp->status == 200 || resp->status == 204) {
    log.debug("Send heartbeat successfully.");
    if (resp->status == 204) {
      log.debug("[Heartbeat]Response no content.");
      return std::optional<HBResp>();
    }
    const std::string shown = json::logSafe(resp->body);
    log.debug("[Heartbeat]Response: {}", shown);
    auto decoded = parseHBResp(resp->body);
    // An undecodable 200 is a failure as a whole: IsEnvReported is left as it was, so until some
    // cycle succeeds the next request carries the environment again.
    if (!decoded) {
      log.error("[Heartbeat]Failed to unmarshal response [{}], error is: {}.", shown,
                decoded.error().message());
      return std::unexpected(decoded.error());
    }
    return std::optional<HBResp>(std::move(*decoded));
  }
  log.error(
      "[Heartbeat]Request failed, status code is {}(should be {} or {}), url is: {}, response "
      "body is: {}",
      resp->status, 200, 204, url, json::logSafe(resp->body));
  return std::unexpected(Error("status code does not match"));
}

void AssistantHeartbeat::updateHBState(const std::optional<Error>& err) {
  const auto now = client_.context().clock.now();
  std::lock_guard lock(stateMutex_);
  hbs_.LastUpdateTime = now;
  if (!err) {
    hbs_.LastUpdateSucceededTime = now;
    hbs_.IsEnvReported = true;
  }
}

HeartbeatState AssistantHeartbeat::state() const {
  std::lock_guard lock(stateMutex_);
  return hbs_;
}

bool AssistantHeartbeat::SendHBExec(std::stop_token stop) {
  auto sent = sendHB(getHB());
  updateHBState(sent ? std::nullopt : std::optional<Error>(sent.error()));
  // The switch is on when the post succeeded, a body was decoded, it has a config and its flag is
  // true. A 204 or {"config":null} is a successful heartbeat that still gives false, so errors and
  // silence alike reach the puller as off.
  const bool on = sent && *sent && (*sent)->Config && (*sent)->Config->AssistSwitch;
  logs::assistantLogger().debug(on ? "Assist from server switch on, now."
                                   : "Assist from server switch off, now.");
  // Comes last because it may wait for the puller; the outcome is already recorded by then, even
  // if stop ends the wait.
  return switch_.send(on, stop);
}

void AssistantHeartbeat::missedCycle() {
  updateHBState(Error("the heartbeat was not sent: too many passes are waiting on the server"));
  logs::assistantLogger().debug("Assist from server switch off, now.");
  // Called on the ticking thread, which must not wait. The puller reads the switch on that same
  // thread, so an unread value taken here is not raced; the newest word is off.
  if (!switch_.try_send(false)) {
    (void)switch_.try_recv();
    (void)switch_.try_send(false);
  }
}

}  // namespace agent::assistant::heartbeat
