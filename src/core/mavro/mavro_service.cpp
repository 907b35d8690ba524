#include "core/mavro/mavro_service.h"

#include "core/logs/loggers.h"

namespace agent::mavro {

MavroService::MavroService(context::ServiceContext& ctx) : MavroService(ctx.queues.mavroConfig) {}

MavroService::MavroService(runtime::Channel<std::string>& pushes) : pushes_(pushes) {}

MavroService::~MavroService() {
  listener_.request_stop();
}

// Nothing to load until log collection lands.
void MavroService::Init() {}

void MavroService::Start() {
  if (listener_.joinable()) return;
  listener_ = std::jthread([this](std::stop_token st) { updateConfig(st); });
}

void MavroService::updateConfig(std::stop_token stop) {
  // Log collection is not built yet: a pushed text is taken and set aside, so the heartbeat
  // never blocks on this queue.
  while (auto text = pushes_.recv(stop)) {
    logs::mavroLogger().debug(
        "Log collection configuration received ({} bytes); log collection "
        "is not available in this build.",
        text->size());
  }
}

}  // namespace agent::mavro
