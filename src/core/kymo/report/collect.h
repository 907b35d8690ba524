#pragma once
// The metric collection task: every period the system collectors and the monitored processes
// are sampled; the samples of a window go to its aggregation, and with detail monitoring each
// tick's samples are posted as they are. The loop's one pass is MetricCollectLoop::tick, so a
// test drives it with collectors, clock and outputs of its choosing.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/kymo/aggregate/window.h"
#include "core/kymo/collectors/collector.h"
#include "core/kymo/collectors/process.h"
#include "core/kymo/config/kymo_config.h"
#include "core/kymo/config/kymo_context.h"
#include "core/process/process_source.h"

namespace agent::kymo::report {

using aggregate::WindowTable;
using CollectorPtr = std::unique_ptr<collectors::CollectorInterface>;

// Everything the loop reads and where its results go.
struct CollectDeps {
  // The system collectors, in report order; kept for the whole run (some keep state).
  std::vector<CollectorPtr> collectors;
  // Samples the monitored processes of a tick, all over one shared window: one entry per PID,
  // in order (collectors::ProcessCollector). Returns early when `stop` is requested.
  std::function<std::vector<collectors::ProcessSample>(const std::vector<int>& pids,
                                                       std::int64_t now, std::stop_token stop)>
      sampleProcesses;
  // A collector counting the given command-line fragments.
  std::function<CollectorPtr(std::vector<std::string> cmdLines)> newCmdlineCollector;
  // The current metrics configuration, and DetailMonitorEnable of the general configuration.
  std::function<config::KymoConfigPtr()> kymoConfig;
  std::function<bool()> detailMonitorEnable;
  // Called on the loop's thread; must hand slow work (posting) to another thread.
  std::function<void(model::InputMetric tick)> sendDetail;
  std::function<void(WindowTable window)> closeWindow;
};

// Collectors reading the context's statistics and processes, with its process-sample window and
// limit, and its configurations; no outputs (the caller sets them). `ctx` must outlive the loop.
CollectDeps systemCollectDeps(KymoContext& ctx);

class MetricCollectLoop {
 public:
  // `sendCount` ticks make a window: 1, or 6 with detail monitoring. Takes the monitored process
  // list of the current configuration.
  MetricCollectLoop(CollectDeps deps, int sendCount);
  MetricCollectLoop(const MetricCollectLoop&) = delete;
  MetricCollectLoop& operator=(const MetricCollectLoop&) = delete;

  // One tick at `now` (ms since 1970). Ignored while Enable is false. With monitored processes
  // it lasts their measuring window; when `stop` is requested meanwhile it returns at once and
  // the tick neither reports nor counts.
  void tick(std::int64_t now, std::stop_token stop = {});

  int counter() const { return counter_; }
  const WindowTable& window() const { return metricClass_; }

 private:
  bool sampleProcesses(std::int64_t now, std::stop_token stop,
                       std::vector<model::Metric>& allMetricData);
  void closeWindow(std::int64_t lastTick);
  void resetWindow();

  CollectDeps deps_;
  int sendCount_;
  int counter_ = 0;
  std::vector<config::HbProcess> enableProcesses_;
  WindowTable metricClass_;
};

// Averages the window and posts it to "/metric-data".
void aggregateMetric(KymoContext& ctx, const WindowTable& window);

// The collection task: waits 5 seconds, fixes the period (60 s, or 10 s with six ticks a window
// when DetailMonitorEnable is on) and ticks until `stop`.
void StartMetricCollectTask(KymoContext& ctx, std::stop_token stop);

}  // namespace agent::kymo::report
