#include "core/mavro/mavro_service.h"

#include "core/mavro/config/config_push.h"

namespace agent::mavro {

MavroService::MavroService(context::ServiceContext& ctx) : ctx_(ctx) {}

MavroService::~MavroService() {
  // The heartbeat producer may outlive the service: its hook must not call into a dead one.
  ctx_.mavroReload.set({});
  stop_.request_stop();
  listener_.request_stop();
}

void MavroService::Init() {
  ctx_.mavroConfig.InitConfig(stop_.get_token());
}

void MavroService::Start() {
  if (listener_.joinable()) return;
  listener_ = std::jthread([this](std::stop_token st) { updateConfig(st); });
  ctx_.mavroReload.set([this] { CronUpdateConfig(); });
}

bool MavroService::CronUpdateConfig() {
  return ctx_.mavroConfig.ReloadConfig(stop_.get_token());
}

void MavroService::updateConfig(std::stop_token stop) {
  while (auto text = ctx_.queues.mavroConfig.recv(stop)) {
    config::applyPushedConfig(*text, ctx_.mavroConfig);
  }
}

}  // namespace agent::mavro
