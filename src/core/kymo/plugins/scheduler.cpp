/*
 * Runs each configured plug-in on a schedule of its own. A collect method takes the entries of its
 * type, builds a scheduler for each with its period, limits and run function, and startScheduler
 * moves it into a thread that feeds the given channel. All schedulers share runs_, so they must
 * have ended before it is destroyed.
 */
#include "core/kymo/plugins/scheduler.h"

#include "core/logs/loggers.h"

namespace agent::kymo::plugins {

// config_ is built from the member agentDir_, because the parameter has been moved from by then;
// agentDir_ must therefore stay declared ahead of config_.
PluginHost::PluginHost(std::string agentDir, const runtime::Clock& clock, Scale scale)
    : agentDir_(std::move(agentDir)), clock_(clock), scale_(std::move(scale)), config_(agentDir_) {}

PluginHost::~PluginHost() {
  // Keeps startScheduler from adding a thread while the present ones are being joined.
  std::lock_guard lock(schedulersMutex_);
  schedulers_.clear();  // requests stop and joins; runs_ then kills and joins the runs
}

// Computed once per scheduler. A Crontime of 60 with 5 periods gives a limit of 300 seconds before
// scaling.
RunSettings PluginHost::settingsOf(const EachPluginConfig& plugin) const {
  return runSettings(plugin, agentDir_, scale_);
}

std::unique_ptr<PluginScheduler> PluginHost::NewPluginScheduler(const EachPluginConfig& plugin) {
  RunOnce<std::shared_ptr<model::InputMetric>> run =
      [](const EachPluginConfig& p, const RunSettings& s,
         std::stop_token stop) -> std::optional<std::shared_ptr<model::InputMetric>> {
    // Forwarded whatever was decoded: an empty report goes out as well.
    auto metric = PluginCmd(p, s, stop);
    // No value means the program failed, and then nothing is sent.
    if (!metric) return std::nullopt;
    return std::make_shared<model::InputMetric>(std::move(*metric));
  };
  return std::make_unique<PluginScheduler>(plugin, clock_, pluginPeriod(plugin, scale_),
                                           settingsOf(plugin), std::move(run), runs_);
}

namespace {

// Lists are forwarded unless nothing was decoded.
template <typename Arr, typename Cmd>
RunOnce<Arr> unlessEmpty(Cmd cmd) {
  // `cmd` is captured by copy, since the returned function outlives this call.
  return [cmd](const EachPluginConfig& p, const RunSettings& s,
               std::stop_token stop) -> std::optional<Arr> {
    auto list = cmd(p, s, stop);
    // A failed run and an empty list end alike here, so receivers of these lists get at least one
    // entry.
    if (!list || list->empty()) return std::nullopt;
    return list;
  };
}

}  // namespace

std::unique_ptr<CustomMonitorPluginScheduler> PluginHost::NewCustomMonitorPluginScheduler(
    const EachPluginConfig& plugin) {
  // The list type is named because it cannot be deduced from the command. The default for `stop`
  // is lost through a function pointer, so the wrapper passes it explicitly.
  return std::make_unique<CustomMonitorPluginScheduler>(
      plugin, clock_, pluginPeriod(plugin, scale_), settingsOf(plugin),
      unlessEmpty<model::KymoMetricDataArr>(CustomMonitorPluginCmd), runs_);
}

std::unique_ptr<EventPluginScheduler> PluginHost::NewEventPluginScheduler(
    const EachPluginConfig& plugin) {
  return std::make_unique<EventPluginScheduler>(
      plugin, clock_, pluginPeriod(plugin, scale_), settingsOf(plugin),
      unlessEmpty<model::KymoEventDataArr>(EventPluginCmd), runs_);
}

template <typename Sched, typename Result>
void PluginHost::startScheduler(std::unique_ptr<Sched> sched, runtime::Channel<Result>& out) {
  std::lock_guard lock(schedulersMutex_);
  // The thread's function owns the scheduler, which lives until Schedule returns. `out` is held by
  // reference and must outlive the thread.
  schedulers_.emplace_back(
      [s = std::move(sched), &out](std::stop_token stop) { s->Schedule(out, stop); });
}

void PluginHost::collectDefault(bool enabled, PluginDataChan& out) {
  // Returns before config_ is touched, so a disabled type does not cause the file to be read.
  if (!enabled) return;
  auto list = config_.GetDefaultPluginConfig();
  // Entries past the cap are not started; file order decides which ones run. Earlier calls are not
  // remembered, so a second call would start the same plug-ins again.
  for (std::size_t i = 0; i < list.size() && i < MAX_PLUGINS_PER_TYPE; ++i) {
    logs::kymoLogger().debug("Plugin is default type, info is {}", describe(list[i]));
    startScheduler(NewPluginScheduler(list[i]), out);
  }
}

void PluginHost::collectCustomMonitor(bool enabled, CustomMonitorDataChan& out) {
  if (!enabled) return;
  auto list = config_.GetCustomMonitorPluginConfig();
  // The cap counts per type: entries of other types take no places here.
  for (std::size_t i = 0; i < list.size() && i < MAX_PLUGINS_PER_TYPE; ++i) {
    logs::kymoLogger().debug("Plugin type is custom monitor, info is {}", describe(list[i]));
    startScheduler(NewCustomMonitorPluginScheduler(list[i]), out);
  }
}

void PluginHost::collectEvent(bool enabled, EventDataChan& out) {
  if (!enabled) return;
  auto list = config_.GetEventPluginConfig();
  for (std::size_t i = 0; i < list.size() && i < MAX_PLUGINS_PER_TYPE; ++i) {
    logs::kymoLogger().debug("Plugin type is event, info is {}", describe(list[i]));
    startScheduler(NewEventPluginScheduler(list[i]), out);
  }
  // Also logged when the configuration could not be read, since the list is empty then too.
  if (list.empty()) logs::kymoLogger().info("Event plugin config is empty.");
}

}  // namespace agent::kymo::plugins
