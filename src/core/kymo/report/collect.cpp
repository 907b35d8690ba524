/*
 * Samples metrics on a ticker, gathers them in a window table and hands finished windows to worker
 * threads for averaging and posting. MetricCollectLoop does one pass per tick and touches the
 * outside only through CollectDeps. StartMetricCollectTask fills these from the context and adds
 * the two outputs. Those outputs must be set before the loop needs them, because systemCollectDeps
 * leaves them empty and calling an empty std::function throws. The table and the counter belong to
 * the loop's thread, and a finished window is moved out before a fresh one starts.
 */
#include "core/kymo/report/collect.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <utility>

#include "core/identity/general_config.h"
#include "core/kymo/collectors/spe_proc_count.h"
#include "core/kymo/report/send.h"
#include "core/logs/loggers.h"
#include "core/runtime/durations.h"
#include "core/runtime/task_group.h"
#include "core/runtime/ticker.h"

namespace agent::kymo::report {
namespace {

// Limits for the posting threads and for the reports waiting on them. A report that is refused is
// logged and dropped, so the loop never waits for room.
constexpr std::size_t POST_WORKERS = 2;
constexpr std::size_t POST_QUEUE = 32;

std::string joined(const std::vector<std::string>& list) {
  return fmt::format("[{}]", fmt::join(list, " "));
}

}  // namespace

CollectDeps systemCollectDeps(KymoContext& ctx) {
  auto& processes = ctx.processes;
  CollectDeps d;
  d.collectors = collectors::collectorList(ctx.stats, processes, [&ctx] {
    return static_cast<double>(ctx.general.DefaultMetricDeltaDataTimeInSecond());
  });
  // Shared ownership lets the copyable std::function hold the collector, and the same instance
  // serves every tick.
  auto monitored = std::make_shared<collectors::ProcessCollector>(
      ctx.stats, processes, ctx.clock, ctx.clock.duration(runtime::Wait::ProcessSampleWindow),
      ctx.clock.duration(runtime::Wait::ProcessSampleLimit));
  d.sampleProcesses = [monitored](const std::vector<int>& pids, std::int64_t now,
                                  std::stop_token stop) {
    return monitored->Collect(pids, now, std::move(stop));
  };
  d.newCmdlineCollector = [&processes](std::vector<std::string> cmdLines) {
    return std::make_unique<collectors::SpeProcCountCollector>(processes, std::move(cmdLines));
  };
  // Both settings are read again on each call, so a changed configuration is seen without
  // rebuilding the loop.
  d.kymoConfig = [&ctx] { return ctx.kymoConfig.get(); };
  d.detailMonitorEnable = [&ctx] { return ctx.general.GetConfig()->DetailMonitorEnable; };
  return d;
}

MetricCollectLoop::MetricCollectLoop(CollectDeps deps, int sendCount)
    : deps_(std::move(deps)), sendCount_(sendCount < 1 ? 1 : sendCount) {
  // Reads from `deps_`, since the parameter has already been moved from. A `sendCount` below 1
  // counts as 1.
  enableProcesses_ = deps_.kymoConfig()->EnableProcessList;
  resetWindow();
}

void MetricCollectLoop::resetWindow() {
  metricClass_.clear();
  // One row per system collector, then one per monitored process. With 8 collectors and 2
  // processes there are 10 rows, and the second process has row 8 + 1 = 9.
  metricClass_.resize(deps_.collectors.size() + enableProcesses_.size());
  counter_ = 0;
}

void MetricCollectLoop::tick(std::int64_t now, std::stop_token stop) {
  auto& log = logs::kymoLogger();
  // A disabled tick leaves the window and the counter as they are, so collection resumes in the
  // same window once enabled again.
  if (!deps_.kymoConfig()->Enable) return;

  std::vector<model::Metric> allMetricData;
  for (std::size_t i = 0; i < deps_.collectors.size(); ++i) {
    auto sample = deps_.collectors[i]->Collect(now);
    // The data is copied before the sample is moved into its row. A collector without a result
    // still adds an empty sample to its row.
    if (sample) allMetricData.insert(allMetricData.end(), sample->Data.begin(), sample->Data.end());
    metricClass_[i].push_back(std::move(sample));
  }
  if (!enableProcesses_.empty() && !sampleProcesses(now, stop, allMetricData)) return;

  model::InputMetric allMetric{now, {}, std::move(allMetricData)};
  if (log.should_log(spdlog::level::debug)) {
    std::string text;
    model::appendJson(text, allMetric);
    log.debug("origin data is: {}", text);
  }
  if (deps_.detailMonitorEnable()) {
    log.debug("Begin to send detail metric data.");
    deps_.sendDetail(std::move(allMetric));
  }
  // With a `sendCount` of 6, five ticks only add samples and the sixth closes the window; with 1,
  // every completed tick closes it.
  if (++counter_ >= sendCount_) closeWindow(now);
}

bool MetricCollectLoop::sampleProcesses(std::int64_t now, std::stop_token stop,
                                        std::vector<model::Metric>& allMetricData) {
  std::vector<int> pids;
  pids.reserve(enableProcesses_.size());
  for (const auto& p : enableProcesses_) pids.push_back(p.Pid);
  auto samples = deps_.sampleProcesses(pids, now, stop);
  // The sampler returns early on `stop`, so its samples may be incomplete and are discarded.
  if (stop.stop_requested()) return false;
  for (std::size_t j = 0; j < samples.size() && j < pids.size(); ++j) {
    // Absent and late processes add nothing; an existing one adds its sample, even none.
    if (samples[j].kind != collectors::ProcessSample::Kind::Sampled) continue;
    auto& sample = samples[j].sample;
    if (sample) allMetricData.insert(allMetricData.end(), sample->Data.begin(), sample->Data.end());
    metricClass_[deps_.collectors.size() + j].push_back(std::move(sample));
  }
  return true;
}

void MetricCollectLoop::closeWindow(std::int64_t lastTick) {
  auto& log = logs::kymoLogger();
  auto cfg = deps_.kymoConfig();
  const auto& specified = cfg->SpecifiedProcList;
  if (log.should_log(spdlog::level::debug)) log.debug("process cmdline are {}", joined(specified));
  // These processes are counted once per window, at its last tick, not on every tick.
  if (!specified.empty()) {
    auto counted = deps_.newCmdlineCollector(specified)->Collect(lastTick);
    if (counted) {
      for (auto& m : counted->Data) {
        // Each count gets a new row with a single sample, appended after the fixed rows so that
        // their indexes do not shift.
        metricClass_.push_back({model::InputMetric{lastTick, "cmdline", {std::move(m)}}});
      }
    }
  }
  deps_.closeWindow(std::move(metricClass_));
  // The process list changes only between windows, because a row index must mean the same process
  // throughout one. resetWindow must follow, as it sizes the table from the new list and makes the
  // moved-from table usable again.
  enableProcesses_ = cfg->EnableProcessList;
  resetWindow();
}

void aggregateMetric(KymoContext& ctx, const WindowTable& window) {
  auto& log = logs::kymoLogger();
  auto all = aggregate::aggregateWindow(window);
  if (log.should_log(spdlog::level::debug)) {
    std::string text;
    model::appendJson(text, all);
    log.debug("aggregate data is {}", text);
  }
  SendMetricData(ctx, BuildURL(ctx, METRIC_DATA_URI), all, true);
}

void StartMetricCollectTask(KymoContext& ctx, std::stop_token stop) {
  auto& log = logs::kymoLogger();
  if (!ctx.clock.sleep(stop, runtime::Wait::CollectStartDelay)) return;

  // Read once, so period and window length stay fixed for the whole run. The loop asks again on
  // each tick only whether to send the detail report.
  const bool detail = ctx.general.GetConfig()->DetailMonitorEnable;
  if (detail) log.info("Detail data monitor is enabled.");
  const auto period = ctx.clock.duration(detail ? runtime::Wait::DetailCollectPeriod
                                                : runtime::Wait::CollectPeriod);
  // Six ticks of 10 seconds or one of 60: a window covers about a minute either way.
  const int sendCount = detail ? 6 : 1;

  // Posts leave the loop's thread: a slow endpoint never delays the next tick.
  runtime::TaskGroup posts(POST_WORKERS, POST_QUEUE);
  auto post = [&posts, &log](std::function<void()> task) {
    if (!posts.post(std::move(task))) log.error("metric report dropped: too many reports pending");
  };
  auto deps = systemCollectDeps(ctx);
  // The task owns its samples, but `ctx` is held by reference and must outlive the pending posts.
  deps.sendDetail = [post, &ctx](model::InputMetric tick) {
    post([tick = std::move(tick), &ctx] {
      SendMetricData(ctx, BuildURL(ctx, DETAILED_METRIC_DATA_URI), tick, false);
    });
  };
  deps.closeWindow = [post, &ctx](WindowTable window) {
    post([window = std::move(window), &ctx] { aggregateMetric(ctx, window); });
  };

  auto ticker = ctx.clock.ticker(period);
  // Declared after `posts`, so the loop and its closures, which refer to `posts`, are destroyed
  // first.
  MetricCollectLoop loop(std::move(deps), sendCount);
  while (ticker.wait(stop)) {
    const auto now = ctx.clock.now().time_since_epoch();
    loop.tick(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), stop);
  }
}

}  // namespace agent::kymo::report
