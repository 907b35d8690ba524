#pragma once
// Log service. Init loads its configuration (waiting until "conf_mavro.json" is readable); Start
// launches the configuration listener, the extraction tasks and the sending task. The service owns
// its configuration store and the queue of error reports the heartbeat carries; start-up wires
// its reload and its reports to the heartbeat. The event queue between extraction and sending
// exists from construction on.
#include <atomic>
#include <stop_token>
#include <string>
#include <thread>

#include "core/channel/mavro_errors.h"
#include "core/context/service_context.h"
#include "core/mavro/config/mavro_config.h"
#include "core/mavro/event/log_event.h"
#include "core/mavro/extract/extraction_task.h"
#include "core/mavro/extract/extractor.h"
#include "core/mavro/file/recorder.h"
#include "core/mavro/oslog/os_log_record.h"
#include "core/mavro/upload/data_service.h"
#include "core/runtime/service.h"

namespace agent::mavro {

class MavroService : public runtime::Service {
 public:
  explicit MavroService(context::ServiceContext& env);
  ~MavroService() override;  // stops and joins its tasks; ends a reload or first load waiting
  MavroService(const MavroService&) = delete;
  MavroService& operator=(const MavroService&) = delete;

  // Loads the configuration when none is loaded yet (retrying every 10 seconds).
  void Init() override;
  // Starts the configuration listener, the extraction (which first builds the extractors and
  // loads record.json) and the sending task, and returns at once.
  void Start() override;

  // Reloads the configuration file; when it changed, the extractors follow the new one. True
  // when it changed.
  bool CronUpdateConfig();
  // The heartbeat's reload: CronUpdateConfig once the service has started, nothing before.
  void reloadAfterHeartbeat();

  // The service's configuration (conf_mavro.json and its pushes).
  const config::ConfigStore& config() const { return config_; }
  // Whether the service collects files now (switched on, with at least one group).
  bool collecting() const;
  // The pending error reports as the heartbeat's detail text; empties the queue.
  std::string takeErrorDetail() { return errors_.GetMavroDetail(); }

 private:
  // Applies every pushed configuration text, until stopped. The heartbeat consumer waits on this
  // queue once it is full, so it must always have a reader.
  void updateConfig(std::stop_token stop);

  context::ServiceContext& ctx_;
  channel::MavroErrorQueue errors_;
  config::ConfigStore config_;
  upload::UploadContext uploadCtx_;
  std::atomic<bool> started_{false};
  std::stop_source stop_;
  file::Recorder recorder_;
  oslog::WindowsOsLogRecorder osLogRecorder_;
  extract::Extractors extractors_;
  event::EventQueue chData_{event::LOG_EVENT_CHAN_CAPACITY};
  upload::DataService dataService_;
  extract::ExtractionTask extraction_;
  // Last: stopped and joined before what they use goes.
  std::jthread listener_;
  std::jthread extractionStart_;
  std::jthread sending_;
};

}  // namespace agent::mavro
