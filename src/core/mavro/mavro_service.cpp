#include "core/mavro/mavro_service.h"

#include "core/mavro/config/config_push.h"

namespace agent::mavro {

MavroService::MavroService(context::ServiceContext& ctx)
    : ctx_(ctx),
      recorder_(file::RecorderOptions{.dir = ctx.workDir,
                                      .topicPaths = [this] { return extractors_.topicPaths(); },
                                      .exit = {},
                                      .clock = ctx.clock}),
      osLogRecorder_(oslog::OsLogRecorderOptions{.dir = ctx.workDir, .exit = {}}),
      extractors_(extract::ExtractorOptions{.recorder = &recorder_,
                                            .errors = &ctx.mavroErrors,
                                            .clock = ctx.clock,
                                            .localIp = {},
                                            .hostName = {},
                                            .osLogRecorder = &osLogRecorder_,
                                            .eventLog = nullptr}),
      dataService_(ctx, recorder_,
                   [this](const std::string& channel, std::uint64_t recordId) {
                     osLogRecorder_.UpdateChannelStateRecordId(channel, recordId);
                   }),
      extraction_(extractors_, ctx.mavroConfig, chData_, ctx.clock) {}

MavroService::~MavroService() {
  // The heartbeat producer may outlive the service: its hook must not call into a dead one.
  ctx_.mavroReload.set({});
  stop_.request_stop();
  listener_.request_stop();
  sending_.request_stop();
  // A producer blocked on a full queue and the consumer waiting on an empty one both end.
  chData_.close();
}

void MavroService::Init() {
  ctx_.mavroConfig.InitConfig(stop_.get_token());
}

void MavroService::Start() {
  if (listener_.joinable()) return;
  listener_ = std::jthread([this](std::stop_token st) { updateConfig(st); });
  extractionStart_ = std::jthread([this] { extraction_.Start(); });
  sending_ =
      std::jthread([this](std::stop_token st) { dataService_.StartDataService(chData_, st); });
  ctx_.mavroReload.set([this] { CronUpdateConfig(); });
}

bool MavroService::CronUpdateConfig() {
  if (!ctx_.mavroConfig.ReloadConfig(stop_.get_token())) return false;
  if (auto conf = ctx_.mavroConfig.current()) extractors_.ReloadExtractors(*conf);
  return true;
}

void MavroService::updateConfig(std::stop_token stop) {
  while (auto text = ctx_.queues.mavroConfig.recv(stop)) {
    config::applyPushedConfig(*text, ctx_.mavroConfig);
  }
}

}  // namespace agent::mavro
