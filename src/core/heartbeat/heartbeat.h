#pragma once
// The agent heartbeat: once a minute the producer builds an entity, the consumer posts it to the
// metrics endpoint and hands the answer's configuration texts to the services and its version
// offer to the upgrade download; the detail loader keeps what services report for the next one.
// The same sending routine serves the final stop and upgrade notices.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/channel/hb_entity.h"
#include "core/context/service_context.h"
#include "core/heartbeat/ports.h"
#include "core/runtime/channel.h"
#include "core/runtime/task_group.h"
#include "core/upgrade/upgrade.h"

namespace agent::heartbeat {

inline constexpr const char* AGENT_STATUS_URI = "/agent-status";

// One heartbeat entity a minute, from the producer to the consumer.
inline constexpr std::size_t HEARTBEAT_CHAN_CAPACITY = 1;

// A logged answer body longer than this is shown by its start and its size only.
inline constexpr std::size_t MAX_LOGGED_BODY_BYTES = 1u << 20;

// Metrics endpoint + "/V1.0/" + project id + `uri`, both configurations read now.
std::string buildHeartBeatUrl(context::ServiceContext& ctx, const Ports& ports,
                              std::string_view uri);

// Posts `hb` to `url`, signed for "HB". The decoded answer of a 200, or nothing when the heartbeat
// failed for any reason (every failure is logged).
std::optional<channel::HBResponse> sendHeartBeat(context::ServiceContext& ctx,
                                                 const std::string& url,
                                                 const channel::HBEntity& hb);

// One entity sent at once; the outcome is logged, the answer ignored.
void SendSignalHeartBeat(context::ServiceContext& ctx, const Ports& ports,
                         const channel::HBEntity& hb);

// Acts on a version offer: downloads the package unless the version is the agent's own or the
// offer lacks its URL or digest.
void updateAgent(upgrade::Upgrader& upgrader, const channel::HBResponse& hbResponse);

// The reload of conf.json the producer runs after each heartbeat, before the services' reloads
// of its ports. It keeps the producer's refresh counters.
struct HeartBeatReloads {
  std::function<void(int& i, int& j, std::stop_token)> general;

  static HeartBeatReloads of(context::ServiceContext& ctx);  // the context's store
};

class HeartBeat {
 public:
  using Offer = std::function<void(const channel::HBResponse&)>;

  // The context's queues and store, the services' `ports`; offers go to updateAgent with the
  // agent directory's packages. `ports` must outlive the heartbeat.
  HeartBeat(context::ServiceContext& ctx, const Ports& ports);
  HeartBeat(context::ServiceContext& ctx, const Ports& ports, HeartBeatReloads reloads,
            Offer offer);
  ~HeartBeat();  // stops and joins the tasks
  HeartBeat(const HeartBeat&) = delete;
  HeartBeat& operator=(const HeartBeat&) = delete;

  // Launches LoadHbServicesDetails, ProduceHeartBeat and ConsumeHeartBeat, in this order, and
  // returns at once.
  void start();
  // Stops the tasks and waits for them.
  void stop();

  // The task bodies; each returns only when `stop` is requested or its queue is closed.
  void LoadHbServicesDetails(std::stop_token stop);
  void ProduceHeartBeat(std::stop_token stop);
  void ConsumeHeartBeat(std::stop_token stop);

  // One pass of each loop, for the tasks and for tests.
  void loadDetailOnce(const channel::HBServiceData& data);
  // Builds and queues one entity, then runs the reloads. False when stopped before it was queued.
  bool produceOnce(std::stop_token stop = {});
  // Sends one entity and acts on the answer. True when the heartbeat succeeded.
  bool consumeOnce(const channel::HBEntity& entity, std::stop_token stop = {});

  std::string mavroDetails() const;
  // The queue from the producer to the consumer (capacity HEARTBEAT_CHAN_CAPACITY).
  runtime::Channel<std::unique_ptr<channel::HBEntity>>& entities() { return entities_; }
  std::string kymoDetails() const;

 private:
  std::string logDetail() const;

  context::ServiceContext& ctx_;
  const Ports& ports_;
  HeartBeatReloads reloads_;
  upgrade::Upgrader upgrader_;
  Offer offer_;

  mutable std::mutex detailsMu_;
  std::string MavroDetails;  // stored only
  std::string KymoDetails;   // the "KYMO" detail of the next heartbeat

  int i_ = 0;  // the producer's refresh counters for the general configuration
  int j_ = 0;

  // Version offers run here: a long download never delays the next heartbeat, and offers never
  // cost a thread each. One runs, one waits; a further one is dropped (the next heartbeat
  // repeats it).
  runtime::TaskGroup offers_{1, 1};
  runtime::Channel<std::unique_ptr<channel::HBEntity>> entities_{HEARTBEAT_CHAN_CAPACITY};
  std::vector<std::jthread> tasks_;  // last, so the tasks stop before what they use goes
};

}  // namespace agent::heartbeat
