#pragma once
// The schedulers: one per started plug-in, starting a run of its program at every tick of its
// period. Runs are not serialised: a new one starts whatever the earlier ones are doing, so with
// MaxTimeoutProcNum n up to n runs of one plug-in are alive before the oldest is killed.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/kymo/plugins/commands.h"
#include "core/kymo/plugins/plugin_config.h"
#include "core/kymo/plugins/queues.h"
#include "core/logs/loggers.h"
#include "core/runtime/channel.h"
#include "core/runtime/durations.h"
#include "core/runtime/thread_set.h"
#include "core/runtime/ticker.h"

namespace agent::kymo::plugins {

// At most this many plug-ins of each type run; the entries after them never do.
inline constexpr std::size_t MAX_PLUGINS_PER_TYPE = 2;

// One run of a plug-in: what goes on the queue, or nothing.
template <typename Result>
using RunOnce = std::function<std::optional<Result>(const EachPluginConfig&, const RunSettings&,
                                                    std::stop_token)>;

template <typename Result>
class Scheduler {
 public:
  // Ticks every `period` (the first one period after Schedule starts); each run waits on its own
  // thread of `runs`, as long as its program may take.
  Scheduler(EachPluginConfig plugin, const runtime::Clock& clock, std::chrono::milliseconds period,
            RunSettings settings, RunOnce<Result> run, runtime::ThreadSet& runs)
      : Plugin(std::move(plugin)),
        Ticker(clock, period),
        settings_(std::move(settings)),
        run_(std::move(run)),
        runs_(runs) {}

  // Until `stop`: at every tick, a new run whose result is put on `out`, waiting while it is
  // full (or until the run's own stop).
  void Schedule(runtime::Channel<Result>& out, std::stop_token stop) {
    while (Ticker.wait(stop)) {
      bool started = runs_.spawn(
          [plugin = Plugin, settings = settings_, run = run_, &out](std::stop_token runStop) {
            if (auto result = run(plugin, settings, runStop)) out.send(std::move(*result), runStop);
          });
      if (!started) {
        logs::kymoLogger().error("Plugin execute cmd Start error: {}",
                                 "no thread to run plugin " + describe(Plugin));
      }
    }
  }

  EachPluginConfig Plugin;
  runtime::Ticker Ticker;

 private:
  RunSettings settings_;
  RunOnce<Result> run_;
  runtime::ThreadSet& runs_;
};

using PluginScheduler = Scheduler<std::shared_ptr<model::InputMetric>>;
using CustomMonitorPluginScheduler = Scheduler<model::KymoMetricDataArr>;
using EventPluginScheduler = Scheduler<model::KymoEventDataArr>;

// The plug-ins of one agent directory: their configuration, their schedulers and their runs.
// Destroying it stops the schedulers, kills the programs still running and joins every thread;
// the queues handed to it must outlive it.
class PluginHost {
 public:
  // Programs run in `agentDir`, where the configuration is looked for too (PLUGIN_CONFIG_FILE).
  // Periods and limits are scaled by `scale`.
  PluginHost(std::string agentDir, const runtime::Clock& clock, Scale scale = runtime::scaled);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  PluginConfigStore& config() { return config_; }

  std::unique_ptr<PluginScheduler> NewPluginScheduler(const EachPluginConfig& plugin);
  std::unique_ptr<CustomMonitorPluginScheduler> NewCustomMonitorPluginScheduler(
      const EachPluginConfig& plugin);
  std::unique_ptr<EventPluginScheduler> NewEventPluginScheduler(const EachPluginConfig& plugin);

  // The start of one type's plug-ins, once at service start: nothing unless `enabled` (Enable
  // and EnablePlugin then); otherwise the schedulers of the type's first two entries are
  // started. Returns at once.
  void collectDefault(bool enabled, PluginDataChan& out);
  void collectCustomMonitor(bool enabled, CustomMonitorDataChan& out);
  void collectEvent(bool enabled, EventDataChan& out);

 private:
  RunSettings settingsOf(const EachPluginConfig& plugin) const;
  template <typename Sched, typename Result>
  void startScheduler(std::unique_ptr<Sched> sched, runtime::Channel<Result>& out);

  const std::string agentDir_;
  const runtime::Clock& clock_;
  const Scale scale_;
  PluginConfigStore config_;
  runtime::ThreadSet runs_;
  std::mutex schedulersMutex_;
  std::vector<std::jthread> schedulers_;  // after runs_: they go first, as they start runs
};

}  // namespace agent::kymo::plugins
