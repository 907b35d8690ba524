/*
 * Runs the heartbeat as three tasks joined by queues. The loader keeps the latest service details,
 * the producer turns them into an entity at each tick, and the consumer posts that entity and
 * passes the answer on to the configuration queues and the offer group. The details are shared by
 * loader and producer under detailsMu_, while entities change owner through the queue. Posting is
 * also available without the tasks, for one-off notices.
 */
#include "core/heartbeat/heartbeat.h"

#include <chrono>

#include "core/endpoint/endpoint_client.h"
#include "core/logs/loggers.h"
#include "core/runtime/durations.h"
#include "core/runtime/ticker.h"
#include "core/utils/text/json_writer.h"
#include "platform/process.h"

namespace agent::heartbeat {
namespace {

// A very large body is logged by its start only; bytes that are not UTF-8 never reach the logs.
std::string bodyForLog(const std::string& body) {
  constexpr std::size_t SHOWN = 1024;
  // A body of exactly the limit is still logged whole.
  if (body.size() <= MAX_LOGGED_BODY_BYTES) return utils::json::logSafe(body);
  return utils::json::logSafe(std::string_view(body).substr(0, SHOWN)) + "...(" +
         std::to_string(body.size()) + " bytes)";
}

// The log service's detail when it has nothing to report (or is not running).
constexpr const char* EMPTY_LOG_DETAIL = R"({"errors":[]})";

// Drops the fraction of the second but keeps the unit: 1700000000987 ms becomes 1700000000000.
std::int64_t wholeSecondsInMs(const runtime::Clock& clock) {
  auto now = clock.now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count() * 1000;
}

}  // namespace

std::string buildHeartBeatUrl(context::ServiceContext& ctx, const Ports& ports,
                              std::string_view uri) {
  // An unwired endpoint gives a URL that starts with "/V1.0/".
  return endpoint::BuildURL(ports.metricsEndpoint ? ports.metricsEndpoint() : std::string(),
                            ctx.general.GetConfig()->ProjectId, uri);
}

std::optional<channel::HBResponse> sendHeartBeat(context::ServiceContext& ctx,
                                                 const std::string& url,
                                                 const channel::HBEntity& hb) {
  auto& log = logs::kymoLogger();
  log.debug("Heartbeat request url is: {}", url);
  auto resp = endpoint::EndpointClient(ctx.sender, "HB").post(url, hb.toJson());
  if (!resp) {
    if (resp.error().step == endpoint::PostFailure::Step::Request) {
      log.error("Create request Error:{}", resp.error().error.message());
    } else {
      log.error("Failed to request for server, error is {}", resp.error().error.message());
    }
    return std::nullopt;
  }
  // Only 200 counts as success; other 2xx codes are failures here too.
  if (resp->status != 200) {
    log.error("Failed to send heartbeat and the response code [{}], response content is {}",
              resp->status, bodyForLog(resp->body));
    return std::nullopt;
  }
  log.debug("Success to send heartbeat.");
  // Checked first so the body is not cleaned and copied when debug logging is off.
  if (log.should_log(spdlog::level::debug)) {
    log.debug("HeartBeat response: {}", bodyForLog(resp->body));
  }
  if (auto note = utils::json::invalidUtf8Note(resp->body, "Heartbeat response"))
    log.warn("{}", *note);
  // The HTTP client bounds the body; a large pushed configuration is still a valid answer.
  auto decoded = channel::parseHBResponse(resp->body);
  // An unreadable answer fails the heartbeat even though the server replied with 200.
  if (!decoded) {
    log.error("Failed to unmarshal response [{}].", bodyForLog(resp->body));
    return std::nullopt;
  }
  return std::move(*decoded);
}

void SendSignalHeartBeat(context::ServiceContext& ctx, const Ports& ports,
                         const channel::HBEntity& hb) {
  std::string url = buildHeartBeatUrl(ctx, ports, AGENT_STATUS_URI);
  if (sendHeartBeat(ctx, url, hb)) {
    logs::kymoLogger().info("Success to send agent signal heartbeat.");
  } else {
    logs::kymoLogger().error("Failed to send agent signal heartbeat.");
  }
}

void updateAgent(upgrade::Upgrader& upgrader, const channel::HBResponse& hbResponse) {
  auto& log = logs::kymoLogger();
  // Versions are compared for equality, not order, so an older version on offer is downloaded as
  // well.
  if (hbResponse.Version == channel::AGENT_VERSION) {
    log.debug("Agent version matches the version supported by server and do not need to update.");
    return;
  }
  if (hbResponse.DownloadUrl.empty()) {
    log.error("Prepare UpdateAgent failed, hbResponse DownloadUrl is empty.");
    return;
  }
  // Md5 is required, while Sha256 is handed over even when empty.
  if (hbResponse.Md5.empty()) {
    log.error("Prepare UpdateAgent failed, hbResponse Md5 is empty.");
    return;
  }
  auto done = upgrader.Download(hbResponse.DownloadUrl, hbResponse.Version, hbResponse.Md5,
                                hbResponse.Sha256);
  if (!done) log.error("Download new package failed, err:{}", done.error().message());
}

HeartBeatReloads HeartBeatReloads::of(context::ServiceContext& ctx) {
  // The callback keeps a reference to the context, which must outlive it.
  return {
      .general = [&ctx](int& i, int& j,
                        std::stop_token stop) { ctx.general.ReloadConfig(i, j, stop); },
  };
}

HeartBeat::HeartBeat(context::ServiceContext& ctx, const Ports& ports)
    : HeartBeat(ctx, ports, HeartBeatReloads::of(ctx), {}) {}

// An empty `offer` selects updateAgent. That default callback uses upgrader_ through `this`, so
// upgrader_ is declared before offer_ and is destroyed after it.
HeartBeat::HeartBeat(context::ServiceContext& ctx, const Ports& ports, HeartBeatReloads reloads,
                     Offer offer)
    : ctx_(ctx),
      ports_(ports),
      reloads_(std::move(reloads)),
      upgrader_(ctx.agentDir, ctx.http),
      offer_(offer ? std::move(offer)
                   : Offer([this](const channel::HBResponse& r) { updateAgent(upgrader_, r); })) {}

HeartBeat::~HeartBeat() {
  stop();
}

void HeartBeat::start() {
  // A second start is ignored while tasks exist; after stop() has cleared them, start() launches a
  // new set.
  if (!tasks_.empty()) return;
  tasks_.emplace_back([this](std::stop_token st) { LoadHbServicesDetails(st); });
  tasks_.emplace_back([this](std::stop_token st) { ProduceHeartBeat(st); });
  tasks_.emplace_back([this](std::stop_token st) { ConsumeHeartBeat(st); });
}

void HeartBeat::stop() {
  // Every task is asked to stop before the first join, so they wind down together instead of one
  // after another.
  for (auto& t : tasks_) t.request_stop();
  tasks_.clear();  // joins
}

// Ends when recv returns nothing, which means stop was requested or the queue was closed.
void HeartBeat::LoadHbServicesDetails(std::stop_token stop) {
  while (auto data = ctx_.queues.servicesData.recv(stop)) loadDetailOnce(*data);
}

void HeartBeat::ProduceHeartBeat(std::stop_token stop) {
  auto ticker = ctx_.clock.ticker(ctx_.clock.duration(runtime::Wait::HeartbeatPeriod));
  while (ticker.wait(stop)) {
    // False means the entity could not be queued, so the loop ends without running the reloads.
    if (!produceOnce(stop)) return;
  }
}

void HeartBeat::ConsumeHeartBeat(std::stop_token stop) {
  while (auto entity = entities_.recv(stop)) {
    // The outer optional says that an item arrived; the pointer inside it may still be null.
    if (*entity) consumeOnce(**entity, stop);
  }
}

void HeartBeat::loadDetailOnce(const channel::HBServiceData& data) {
  // A new detail replaces the earlier one, so if a service reports twice between two heartbeats
  // only the second text is sent.
  std::lock_guard lock(detailsMu_);
  if (data.Service == "MAVRO") {
    MavroDetails = data.Detail;
  } else if (data.Service == "KYMO") {
    KymoDetails = data.Detail;
  } else {
    logs::kymoLogger().warn("Return service [{}] not matched. ", data.Service);
  }
}

std::string HeartBeat::logDetail() const {
  // Calling the port empties the log service's pending reports, so it should be called once per
  // heartbeat.
  if (ports_.logDetail) return ports_.logDetail();
  return EMPTY_LOG_DETAIL;
}

bool HeartBeat::produceOnce(std::stop_token stop) {
  std::string kymoDetail;
  {
    // Taken and cleared together, so a detail reported meanwhile waits for the next heartbeat.
    std::lock_guard lock(detailsMu_);
    kymoDetail = std::move(KymoDetails);
    // A moved-from string has no specified content; clearing it makes sure the old detail is not
    // sent again.
    KymoDetails.clear();
    MavroDetails.clear();
  }
  // Built after detailsMu_ is released, so the logDetail port never runs under that lock. The
  // MAVRO detail comes from this port, not from the stored MavroDetails.
  auto entity = std::make_unique<channel::HBEntity>(
      channel::NewHBEntity(ctx_.general.GetConfig()->InstanceId, channel::STATUS_RUNNING,
                           wholeSecondsInMs(ctx_.clock), logDetail(), kymoDetail));
  // With room for one entity, this waits while an earlier one is still queued, so a slow consumer
  // holds the producer back instead of letting heartbeats pile up.
  if (!entities_.send(std::move(entity), stop)) return false;

  logs::kymoLogger().info("Current number of concurrent tasks running is: {}",
                          platform::threadCount());

  // Reloads run on the producer's thread after the entity is queued: they cannot delay this
  // heartbeat's posting, but the next tick is not awaited until they return.
  if (reloads_.general) reloads_.general(i_, j_, stop);
  ports_.runReloads(stop);
  return true;
}

bool HeartBeat::consumeOnce(const channel::HBEntity& entity, std::stop_token stop) {
  std::string url = buildHeartBeatUrl(ctx_, ports_, AGENT_STATUS_URI);
  auto response = sendHeartBeat(ctx_, url, entity);
  if (!response) {
    logs::kymoLogger().error(
        "Failed to send heart beat, so current heartbeat entity is dismissed.");
    return false;
  }
  // A failed send here means stopping or a closed queue. The post itself succeeded, so the result
  // is still true, and the remaining steps are skipped.
  if (!ctx_.queues.mavroConfig.send(response->MavroConfig, stop)) return true;
  if (!ctx_.queues.kymoConfig.send(response->KymoConfig, stop)) return true;
  // Copied first because the whole response is moved into the task below, and the warning still
  // needs the version.
  std::string version = response->Version;
  // The task owns its copy of the answer, since it may run after this call has returned.
  if (offer_ && !offers_.post([this, r = std::move(*response)] { offer_(r); })) {
    logs::kymoLogger().warn("Version offer {} dropped, earlier offers are still being handled.",
                            version);
  }
  return true;
}

std::string HeartBeat::mavroDetails() const {
  // The copy is made under the lock, so the caller gets a whole text even while the loader
  // replaces it.
  std::lock_guard lock(detailsMu_);
  return MavroDetails;
}

std::string HeartBeat::kymoDetails() const {
  std::lock_guard lock(detailsMu_);
  return KymoDetails;
}

}  // namespace agent::heartbeat
