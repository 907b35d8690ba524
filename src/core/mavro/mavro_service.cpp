/*
 * Builds the parts of the log service and runs them on three threads: one applies pushed
 * configuration texts, one starts the extraction and one sends what arrives in chData_. The parts
 * are joined by callbacks: recorder_ asks extractors_ for its topic paths, and dataService_
 * reports a channel's record id to osLogRecorder_. Reloads change the configuration first and the
 * extractors after it.
 */
#include "core/mavro/mavro_service.h"

#include "core/mavro/config/config_push.h"

namespace agent::mavro {

// The topicPaths callback reads extractors_, which is built after recorder_, so it may only run
// once construction has got past extractors_.
MavroService::MavroService(context::ServiceContext& env)
    : ctx_(env),
      config_(env.agentDir, errors_, env.clock),
      uploadCtx_(env, config_, errors_),
      recorder_(file::RecorderOptions{.dir = env.workDir,
                                      .topicPaths = [this] { return extractors_.topicPaths(); },
                                      .exit = {},
                                      .clock = env.clock}),
      osLogRecorder_(oslog::OsLogRecorderOptions{.dir = env.workDir, .exit = {}}),
      extractors_(extract::ExtractorOptions{.recorder = &recorder_,
                                            .errors = &errors_,
                                            .clock = env.clock,
                                            .localIp = {},
                                            .hostName = {},
                                            .osLogRecorder = &osLogRecorder_,
                                            .eventLog = nullptr}),
      dataService_(
          uploadCtx_, recorder_,
          [this](const std::string& channel, const std::string& topic, std::uint64_t recordId) {
            // The argument order changes here: the callback gets topic before record id, the
            // recorder takes the record id first.
            osLogRecorder_.UpdateChannelStateRecordId(channel, recordId, topic);
          }),
      extraction_(extractors_, config_, chData_, env.clock) {}

MavroService::~MavroService() {
  // Stop is requested everywhere before any join. The threads are then joined in reverse order of
  // declaration, sending_ first.
  started_ = false;
  stop_.request_stop();
  listener_.request_stop();
  sending_.request_stop();
  // A producer blocked on a full queue and the consumer waiting on an empty one both end.
  chData_.close();
}

void MavroService::Init() {
  config_.InitConfig(stop_.get_token());
}

void MavroService::Start() {
  // A second call must end here: assigning to a running std::jthread would stop and join it.
  if (listener_.joinable()) return;
  listener_ = std::jthread([this](std::stop_token st) { updateConfig(st); });
  extractionStart_ = std::jthread([this] { extraction_.Start(); });
  sending_ =
      std::jthread([this](std::stop_token st) { dataService_.StartDataService(chData_, st); });
  started_ = true;
}

void MavroService::reloadAfterHeartbeat() {
  if (started_) CronUpdateConfig();
}

bool MavroService::collecting() const {
  auto conf = config_.current();
  return conf && config::collectsLogs(*conf);
}

bool MavroService::CronUpdateConfig() {
  if (!config_.ReloadConfig(stop_.get_token())) return false;
  if (auto conf = config_.current()) extractors_.ReloadExtractors(*conf);
  return true;
}

void MavroService::updateConfig(std::stop_token stop) {
  // An empty result from recv, as after a stop request, ends the loop and the thread.
  while (auto text = ctx_.queues.mavroConfig.recv(stop)) {
    config::applyPushedConfig(*text, config_);
  }
}

}  // namespace agent::mavro
