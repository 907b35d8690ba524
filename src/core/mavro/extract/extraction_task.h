#pragma once
// The two collection tasks: files once a second, the event log once a minute (Windows only). Each
// tick does nothing while collection is switched off in the current configuration. A tick that
// falls while the previous call still runs (blocked on a full queue) is held, at most one. The file
// task sleeps while no topic is configured and starts ticking again when topics arrive.
#include <string_view>
#include <thread>

#include "core/mavro/config/mavro_config.h"
#include "core/mavro/event/log_event.h"
#include "core/mavro/extract/extractor.h"
#include "core/runtime/clock.h"

namespace agent::mavro::extract {

class ExtractionTask {
 public:
  // Everything given must outlive the task.
  ExtractionTask(Extractors& extractors, config::ConfigStore& store, event::EventQueue& queue,
                 const runtime::Clock& clock = runtime::systemClock());
  ~ExtractionTask();  // stops both tasks (ending a wait on a full queue) and joins them
  ExtractionTask(const ExtractionTask&) = delete;
  ExtractionTask& operator=(const ExtractionTask&) = delete;

  // Builds the extractors from the current configuration, loads the collection record, sets the
  // start positions, then starts both tasks. Call once.
  void Start();

 private:
  // Every `period`, while collection is switched on: logs "<logPrefix>MAVRO enabled is true" and
  // runs `extract`. With `whileTopics`, returns at the first tick that finds no topic.
  void tickLoop(std::stop_token stop, runtime::Wait period, std::string_view logPrefix,
                void (Extractors::*extract)(event::EventQueue&, std::stop_token), bool whileTopics);

  Extractors& extractors_;
  config::ConfigStore& store_;
  event::EventQueue& queue_;
  const runtime::Clock& clock_;
  std::jthread fileTask_;  // last: stopped and joined before what they use goes
  std::jthread osLogTask_;
};

}  // namespace agent::mavro::extract
