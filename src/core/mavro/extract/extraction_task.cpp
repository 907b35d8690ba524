/*
 * Runs periodic extraction on background threads that feed the event queue. Start prepares the
 * extractors and their file offsets before it launches the threads, which use them at once. The
 * file thread alternates between waiting for topics and ticking; the event-log thread, on Windows
 * only, ticks until stopped.
 */
#include "core/mavro/extract/extraction_task.h"

#include "core/logs/loggers.h"
#include "core/runtime/ticker.h"
#include "platform/build_info.h"

namespace agent::mavro::extract {

ExtractionTask::ExtractionTask(Extractors& extractors, config::ConfigStore& store,
                               event::EventQueue& queue, const runtime::Clock& clock)
    : extractors_(extractors), store_(store), queue_(queue), clock_(clock) {}

ExtractionTask::~ExtractionTask() {
  // Both tasks are asked to stop before either is joined, so they wind down side by side.
  fileTask_.request_stop();
  osLogTask_.request_stop();
}

void ExtractionTask::Start() {
  logs::mavroLogger().debug("Create extractors.");
  const auto config = store_.current();
  extractors_.CreateExtractors(config ? *config : config::MAVROConfig{});
  extractors_.InitExtractorsFilesOffset();
  logs::mavroLogger().info("Start to extract...");
  fileTask_ = std::jthread([this](std::stop_token stop) {
    while (extractors_.waitForTopics(stop)) {
      tickLoop(stop, runtime::Wait::LogFileTick, "", &Extractors::Extract, true);
    }
  });
  if (platform::IsWindowsOs()) {
    osLogTask_ = std::jthread([this](std::stop_token stop) {
      tickLoop(stop, runtime::Wait::EventLogTick, "Windows os log ", &Extractors::ExtractOsLog,
               false);
    });
  }
}

void ExtractionTask::tickLoop(std::stop_token stop, runtime::Wait period,
                              std::string_view logPrefix,
                              void (Extractors::*extract)(event::EventQueue&, std::stop_token),
                              bool whileTopics) {
  auto ticker = clock_.ticker(clock_.duration(period));
  while (ticker.wait(stop)) {
    // Ending the loop sends the file task back to waitForTopics, so it does not tick without
    // topics.
    if (whileTopics && extractors_.snapshot()->empty()) return;
    const auto config = store_.current();
    // Read anew at each tick, so setEnable takes effect at the next one without a restart.
    if (!config || !config->Enable) continue;
    logs::mavroLogger().debug("{}MAVRO enabled is {}", logPrefix, config->Enable);
    (extractors_.*extract)(queue_, stop);
  }
}

}  // namespace agent::mavro::extract
