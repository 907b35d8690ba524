#pragma once
// The metric collection task: every period the system collectors and the monitored processes
// are sampled; the samples of a window go to its aggregation, and with detail monitoring each
// tick's samples are posted as they are. The loop's one pass is MetricCollectLoop::tick, so a
// test drives it with collectors, clock and outputs of its choosing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/kymo/aggregate/window.h"
#include "core/kymo/collectors/collector.h"
#include "core/kymo/config/kymo_config.h"
#include "core/runtime/task_group.h"
#include "core/utils/errors.h"

namespace agent::kymo::report {

using aggregate::WindowTable;
using CollectorPtr = std::unique_ptr<collectors::CollectorInterface>;

// Everything the loop reads and where its results go.
struct CollectDeps {
  // The system collectors, in report order; kept for the whole run (some keep state).
  std::vector<CollectorPtr> collectors;
  // A collector for one monitored process, and one counting the given command-line fragments.
  std::function<CollectorPtr(int pid)> newProcessCollector;
  std::function<CollectorPtr(std::vector<std::string> cmdLines)> newCmdlineCollector;
  std::function<utils::Result<bool>(int pid)> processExists;
  // The current metrics configuration, and DetailMonitorEnable of the general configuration.
  std::function<config::KymoConfigPtr()> kymoConfig;
  std::function<bool()> detailMonitorEnable;
  // Called on the loop's thread; must hand slow work (posting) to another thread.
  std::function<void(model::InputMetric tick)> sendDetail;
  std::function<void(WindowTable window)> closeWindow;
  // A process sample later than this is dropped.
  std::chrono::milliseconds sampleLimit{3000};
  // Process samples run on at most this many threads, whatever the number of processes.
  std::size_t maxSampleWorkers = 8;
};

// Collectors reading `source` (which must outlive the loop), the process-wide configurations,
// the platform's process check, the scaled sample limit; no outputs (the caller sets them).
CollectDeps systemCollectDeps(collectors::StatsSource& source);

class MetricCollectLoop {
 public:
  // `sendCount` ticks make a window: 1, or 6 with detail monitoring. Takes the monitored process
  // list of the current configuration.
  MetricCollectLoop(CollectDeps deps, int sendCount);
  ~MetricCollectLoop();  // waits for process samples still running
  MetricCollectLoop(const MetricCollectLoop&) = delete;
  MetricCollectLoop& operator=(const MetricCollectLoop&) = delete;

  // One tick at `now` (ms since 1970). Ignored while Enable is false. Returns once every sample
  // of the tick is in or past its limit.
  void tick(std::int64_t now);

  int counter() const { return counter_; }
  const WindowTable& window() const { return metricClass_; }

 private:
  void sampleProcesses(std::int64_t now, std::vector<model::Metric>& allMetricData);
  void closeWindow(std::int64_t lastTick);
  void resetWindow();

  CollectDeps deps_;
  int sendCount_;
  int counter_ = 0;
  std::vector<config::HbProcess> enableProcesses_;
  WindowTable metricClass_;
  std::size_t poolSize_ = 0;
  std::unique_ptr<runtime::TaskGroup> samplePool_;  // created when processes are monitored
};

// Averages the window and posts it to "/metric-data".
void aggregateMetric(const WindowTable& window);

// The collection task: waits 5 seconds, fixes the period (60 s, or 10 s with six ticks a window
// when DetailMonitorEnable is on) and ticks until `stop`.
void StartMetricCollectTask(std::stop_token stop);

}  // namespace agent::kymo::report
