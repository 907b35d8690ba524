#include "core/kymo/report/collect.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "core/kymo/collectors/process.h"
#include "core/kymo/collectors/spe_proc_count.h"
#include "core/kymo/report/send.h"
#include "core/logs/loggers.h"
#include "core/runtime/durations.h"
#include "core/runtime/ticker.h"
#include "core/utils/general_config.h"
#include "core/utils/timepattern.h"
#include "platform/processes.h"

namespace agent::kymo::report {
namespace {

constexpr std::size_t SAMPLE_QUEUE = 1024;
constexpr std::size_t POST_WORKERS = 2;
constexpr std::size_t POST_QUEUE = 32;

// The process samples of one tick. Shared with the sampling tasks, so a task that finishes after
// the tick gave up on it finds the batch closed and its result is dropped.
struct SampleBatch {
  struct Slot {
    bool done = false;
    bool add = false;  // the process existed and its sample (possibly none) counts
    std::optional<model::InputMetric> sample;
  };

  explicit SampleBatch(std::size_t n) : slots(n) {}

  void finish(std::size_t i, bool add, std::optional<model::InputMetric> sample) {
    std::lock_guard lock(mu);
    if (closed) return;
    slots[i] = {true, add, std::move(sample)};
    ++done;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Slot> slots;
  std::size_t done = 0;
  bool closed = false;
};

std::string joined(const std::vector<std::string>& list) {
  return fmt::format("[{}]", fmt::join(list, " "));
}

}  // namespace

CollectDeps systemCollectDeps(collectors::StatsSource& source) {
  CollectDeps d;
  d.collectors = collectors::collectorList(
      source, [] { return static_cast<double>(utils::DefaultMetricDeltaDataTimeInSecond()); });
  d.newProcessCollector = [&source](int pid) {
    return std::make_unique<collectors::ProcessCollector>(source, pid);
  };
  d.newCmdlineCollector = [&source](std::vector<std::string> cmdLines) {
    return std::make_unique<collectors::SpeProcCountCollector>(source, std::move(cmdLines));
  };
  d.processExists = [](int pid) -> utils::Result<bool> {
    auto exists = platform::processExists(pid);
    if (!exists) return utils::fail(exists.error());
    return *exists;
  };
  d.kymoConfig = [] { return config::GetConfig(); };
  d.detailMonitorEnable = [] { return utils::GetConfig()->DetailMonitorEnable; };
  d.sampleLimit = runtime::duration(runtime::Wait::ProcessSampleLimit);
  return d;
}

MetricCollectLoop::MetricCollectLoop(CollectDeps deps, int sendCount)
    : deps_(std::move(deps)), sendCount_(sendCount < 1 ? 1 : sendCount) {
  enableProcesses_ = deps_.kymoConfig()->EnableProcessList;
  resetWindow();
}

MetricCollectLoop::~MetricCollectLoop() = default;

void MetricCollectLoop::resetWindow() {
  metricClass_.clear();
  metricClass_.resize(deps_.collectors.size() + enableProcesses_.size());
  counter_ = 0;
}

void MetricCollectLoop::tick(std::int64_t now) {
  auto& log = logs::kymoLogger();
  if (!deps_.kymoConfig()->Enable) return;

  std::vector<model::Metric> allMetricData;
  for (std::size_t i = 0; i < deps_.collectors.size(); ++i) {
    auto sample = deps_.collectors[i]->Collect(now);
    if (sample) allMetricData.insert(allMetricData.end(), sample->Data.begin(), sample->Data.end());
    metricClass_[i].push_back(std::move(sample));
  }
  if (!enableProcesses_.empty()) sampleProcesses(now, allMetricData);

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
  if (++counter_ >= sendCount_) closeWindow(now);
}

void MetricCollectLoop::sampleProcesses(std::int64_t now,
                                        std::vector<model::Metric>& allMetricData) {
  auto& log = logs::kymoLogger();
  const std::size_t n = enableProcesses_.size();
  const std::size_t want = std::min(n, std::max<std::size_t>(deps_.maxSampleWorkers, 1));
  if (!samplePool_ || poolSize_ < want) {
    samplePool_.reset();  // the previous tick's stragglers finish first
    samplePool_ = std::make_unique<runtime::TaskGroup>(want, SAMPLE_QUEUE);
    poolSize_ = want;
  }

  auto batch = std::make_shared<SampleBatch>(n);
  const auto deadline = std::chrono::steady_clock::now() + deps_.sampleLimit;
  for (std::size_t j = 0; j < n; ++j) {
    const int pid = enableProcesses_[j].Pid;
    bool queued = samplePool_->post(
        [batch, j, pid, now, exists = deps_.processExists, make = deps_.newProcessCollector] {
          auto alive = exists(pid);
          if (!alive || !*alive) {
            batch->finish(j, false, std::nullopt);
            return;
          }
          batch->finish(j, true, make(pid)->Collect(now));
        });
    if (!queued) {
      log.error("collect processes metrics skipped(PID:{}): too many samples waiting", pid);
      batch->finish(j, false, std::nullopt);
    }
  }

  std::unique_lock lock(batch->mu);
  batch->cv.wait_until(lock, deadline, [&] { return batch->done == n; });
  batch->closed = true;
  for (std::size_t j = 0; j < n; ++j) {
    auto& slot = batch->slots[j];
    if (!slot.done) {
      log.error("collect processes metrics timeout(PID:{})", enableProcesses_[j].Pid);
      continue;
    }
    if (!slot.add) continue;
    if (slot.sample) {
      allMetricData.insert(allMetricData.end(), slot.sample->Data.begin(), slot.sample->Data.end());
    }
    metricClass_[deps_.collectors.size() + j].push_back(std::move(slot.sample));
  }
}

void MetricCollectLoop::closeWindow(std::int64_t lastTick) {
  auto& log = logs::kymoLogger();
  auto cfg = deps_.kymoConfig();
  const auto& specified = cfg->SpecifiedProcList;
  if (log.should_log(spdlog::level::debug)) log.debug("process cmdline are {}", joined(specified));
  if (!specified.empty()) {
    auto counted = deps_.newCmdlineCollector(specified)->Collect(lastTick);
    if (counted) {
      for (auto& m : counted->Data) {
        metricClass_.push_back({model::InputMetric{lastTick, "cmdline", {std::move(m)}}});
      }
    }
  }
  deps_.closeWindow(std::move(metricClass_));
  enableProcesses_ = cfg->EnableProcessList;
  resetWindow();
}

void aggregateMetric(const WindowTable& window) {
  auto& log = logs::kymoLogger();
  auto all = aggregate::aggregateWindow(window);
  if (log.should_log(spdlog::level::debug)) {
    std::string text;
    model::appendJson(text, all);
    log.debug("aggregate data is {}", text);
  }
  SendMetricData(BuildURL(METRIC_DATA_URI), all, true);
}

void StartMetricCollectTask(std::stop_token stop) {
  auto& log = logs::kymoLogger();
  if (!runtime::sleepFor(stop, runtime::duration(runtime::Wait::CollectStartDelay))) return;

  const bool detail = utils::GetConfig()->DetailMonitorEnable;
  if (detail) log.info("Detail data monitor is enabled.");
  const auto period =
      runtime::duration(detail ? runtime::Wait::DetailCollectPeriod : runtime::Wait::CollectPeriod);
  const int sendCount = detail ? 6 : 1;

  // Posts leave the loop's thread: a slow endpoint never delays the next tick.
  runtime::TaskGroup posts(POST_WORKERS, POST_QUEUE);
  auto post = [&posts, &log](std::function<void()> task) {
    if (!posts.post(std::move(task))) log.error("metric report dropped: too many reports pending");
  };
  auto deps = systemCollectDeps(collectors::systemStatsSource());
  deps.sendDetail = [post](model::InputMetric tick) {
    post([tick = std::move(tick)] {
      SendMetricData(BuildURL(DETAILED_METRIC_DATA_URI), tick, false);
    });
  };
  deps.closeWindow = [post](WindowTable window) {
    post([window = std::move(window)] { aggregateMetric(window); });
  };

  runtime::Ticker ticker(period);
  MetricCollectLoop loop(std::move(deps), sendCount);
  while (ticker.wait(stop)) loop.tick(utils::GetCurrTSInMs());
}

}  // namespace agent::kymo::report
