#pragma once
// Log service. Init loads its configuration; Start launches its tasks.
#include <stop_token>
#include <string>
#include <thread>

#include "core/context/service_context.h"
#include "core/runtime/channel.h"
#include "core/runtime/service.h"

namespace agent::mavro {

class MavroService : public runtime::Service {
 public:
  // Listens on the context's log-configuration queue.
  explicit MavroService(context::ServiceContext& ctx);
  // Listens on `pushes`.
  explicit MavroService(runtime::Channel<std::string>& pushes);
  ~MavroService() override;  // stops and joins the listener
  MavroService(const MavroService&) = delete;
  MavroService& operator=(const MavroService&) = delete;

  void Init() override;
  // Starts the configuration listener and returns at once.
  void Start() override;

 private:
  // Takes every pushed configuration text, until stopped. The heartbeat consumer waits on this
  // queue once it is full, so it must always have a reader, even before collection exists.
  void updateConfig(std::stop_token stop);

  runtime::Channel<std::string>& pushes_;
  std::jthread listener_;  // last: stops before what it uses goes
};

}  // namespace agent::mavro
