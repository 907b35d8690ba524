#pragma once
// Log service. Init loads its configuration (waiting until "conf_mavro.json" is readable);
// Start launches its tasks and joins its reload to the heartbeat producer.
#include <stop_token>
#include <string>
#include <thread>

#include "core/context/service_context.h"
#include "core/mavro/config/mavro_config.h"
#include "core/runtime/service.h"

namespace agent::mavro {

class MavroService : public runtime::Service {
 public:
  explicit MavroService(context::ServiceContext& ctx);
  ~MavroService() override;  // stops and joins its tasks; ends a reload or first load waiting
  MavroService(const MavroService&) = delete;
  MavroService& operator=(const MavroService&) = delete;

  // Loads the configuration when none is loaded yet (retrying every 10 seconds).
  void Init() override;
  // Starts the configuration listener, hands CronUpdateConfig to the heartbeat producer's
  // reload hook, and returns at once.
  void Start() override;

  // Reloads the configuration file; true when it changed (the extractors follow the new one).
  bool CronUpdateConfig();

 private:
  // Applies every pushed configuration text, until stopped. The heartbeat consumer waits on this
  // queue once it is full, so it must always have a reader.
  void updateConfig(std::stop_token stop);

  context::ServiceContext& ctx_;
  std::stop_source stop_;
  std::jthread listener_;  // last: stops before what it uses goes
};

}  // namespace agent::mavro
