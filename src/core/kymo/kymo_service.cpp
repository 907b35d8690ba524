/*
 * Runs the metrics service: it owns the configuration store, the plug-in host, the queues and the
 * threads that work between them. Each queue links a collecting side to a sending loop, which
 * posts what it takes out through the report functions or the task body it was given. Pushed
 * configurations arrive on a queue of the context and are applied by a thread of their own, which
 * also puts ended processes on the process queue. Init prepares the configuration, plug-ins and
 * environment and comes before Start, which launches the loops; the destructor stops and joins
 * them.
 */
#include "core/kymo/kymo_service.h"

#include <utility>

#include "core/kymo/plugins/send.h"
#include "core/kymo/procinfo/tasks.h"
#include "core/kymo/report/collect.h"
#include "core/kymo/report/send.h"
#include "core/logs/loggers.h"
#include "core/process/process_source.h"
#include "core/runtime/ticker.h"
#include "platform/process.h"

namespace agent::kymo {
namespace {

// Adapts the process source to the probe a push needs by rewrapping its error. The source is
// captured by reference and must outlive the returned function.
config::ProcessProbe probeOf(process::ProcessSource& processes) {
  return [&processes](std::int32_t pid) -> agent::utils::Result<bool> {
    auto exists = processes.exists(pid);
    if (!exists) return agent::utils::fail(exists.error());
    return *exists;
  };
}

// Creates the queue on the first request and returns the same one afterwards, so it does not
// matter whether the collecting or the sending side asks first. The lock covers only the pointer,
// not later use of the queue.
template <typename T>
T& lazily(std::mutex& mu, std::unique_ptr<T>& slot, std::size_t capacity) {
  std::lock_guard lock(mu);
  if (!slot) slot = std::make_unique<T>(capacity);
  return *slot;
}

}  // namespace

// Called by Init and then at every tick of updateEnvVariables, so a changed InstanceId reaches the
// environment with the next tick. A refusal is only logged, and the next tick tries again.
void initEnvVariables(KymoContext& ctx) {
  const std::string id = ctx.general.GetConfig()->InstanceId;
  if (!platform::setEnv(KYMO_INSTANCE_ID_ENV, id)) {
    logs::kymoLogger().error("Set environment(KYMO_EVN_INSTANCE_ID) variable failed, error is: {}",
                             "the process environment refused the value");
  }
}

void StartMetricCollectTask(KymoContext& ctx, std::stop_token stop) {
  report::StartMetricCollectTask(ctx, stop);
}
void StartProcessInfoCollectTask(KymoContext& ctx, std::stop_token stop,
                                 ProcessInfoChan& chProcessInfo) {
  procinfo::StartProcessInfoCollectTask(ctx, stop, chProcessInfo);
}
void SendProcessInfoTask(KymoContext& ctx, std::stop_token stop, ProcessInfoChan& chProcessInfo) {
  procinfo::SendProcessInfoTask(ctx, stop, chProcessInfo);
}

void InitPluginConfig(plugins::PluginHost& plugins) {
  plugins.config().InitPluginConfig();
}

namespace {

// Plug-ins run only when both switches are on at service start; later changes wait for a restart.
bool pluginsEnabled(KymoContext& ctx) {
  // Both switches come from one snapshot, so a push or reload in between cannot mix old and new
  // values.
  auto config = ctx.kymoConfig.get();
  return config->Enable && config->EnablePlugin;
}

// The URI is captured as a view, so its text must outlive the function; the callers pass constants
// of report. The URL is built again for each body.
std::function<void(const std::string&)> poster(KymoContext& ctx, std::string_view uri) {
  return [&ctx, uri](const std::string& body) {
    report::SendData(ctx, report::BuildURL(ctx, uri), body);
  };
}

}  // namespace

void CollectPluginTask(KymoContext& ctx, plugins::PluginHost& plugins,
                       PluginDataChan& chPluginData) {
  plugins.collectDefault(pluginsEnabled(ctx), chPluginData);
}

void SendPluginTask(KymoContext& ctx, std::stop_token stop, PluginDataChan& chPluginData) {
  // These items are metric records and go through SendMetricData, while the two other plug-in
  // loops hand ready bodies to a poster.
  plugins::sendPluginLoop(stop, chPluginData, [&ctx](const model::InputMetric& metric) {
    report::SendMetricData(ctx, report::BuildURL(ctx, report::METRIC_DATA_URI), metric, true);
  });
}

void CollectCustomMonitorPluginTask(KymoContext& ctx, plugins::PluginHost& plugins,
                                    CustomMonitorDataChan& chCustomMonitor) {
  plugins.collectCustomMonitor(pluginsEnabled(ctx), chCustomMonitor);
}

void SendCustomMonitorPluginTask(KymoContext& ctx, std::stop_token stop,
                                 CustomMonitorDataChan& chCustomMonitor) {
  plugins::sendCustomMonitorPluginLoop(stop, chCustomMonitor, poster(ctx, report::METRIC_DATA_URI));
}

void CollectEventPluginTask(KymoContext& ctx, plugins::PluginHost& plugins,
                            EventDataChan& chEventData) {
  plugins.collectEvent(pluginsEnabled(ctx), chEventData);
}

void SendEventPluginTask(KymoContext& ctx, std::stop_token stop, EventDataChan& chEventData) {
  plugins::sendEventPluginLoop(stop, chEventData, poster(ctx, report::EVENTS_URI));
}

KymoService::KymoService(context::ServiceContext& env, KymoTasks tasks)
    : KymoService(env, probeOf(env.processes), std::move(tasks)) {}

// Takes the probe as a parameter, so a caller can replace the one built from env.processes. ctx_
// refers to config_, which lives in the same object.
KymoService::KymoService(context::ServiceContext& env, config::ProcessProbe processExists,
                         KymoTasks tasks)
    : config_(env.agentDir, env.clock),
      ctx_(env, config_),
      processExists_(std::move(processExists)),
      taskBodies_(std::move(tasks)),
      plugins_(env.agentDir, env.clock) {}

// Stop is requested of every thread before any is joined, so they wind down side by side. The
// queues are closed before the join because applyPushedConfig may be waiting in a send that takes
// no stop token.
KymoService::~KymoService() {
  for (auto& t : tasks_) t.request_stop();
  {
    std::lock_guard lock(queuesMutex_);
    // A queue nobody asked for was never created, hence the null tests.
    if (chProcessInfo_) chProcessInfo_->close();
    if (chPluginData_) chPluginData_->close();
    if (chCustomMonitorData_) chCustomMonitorData_->close();
    if (chEventData_) chEventData_->close();
  }
  // The threads use ctx_, plugins_ and the queues, so they must have ended before the members are
  // destroyed.
  tasks_.clear();  // joins
}

// The started function receives the thread's own stop token, which is how request_stop in the
// destructor reaches its loop.
template <typename Fn, typename... Args>
void KymoService::launch(Fn&& fn, Args&&... args) {
  tasks_.emplace_back(std::forward<Fn>(fn), std::forward<Args>(args)...);
}

// Waits until the configuration file can be read, since no stop token is passed. The environment
// variable is set here before the refreshing thread starts, so the first attempt is over when Init
// returns.
void KymoService::Init() {
  ctx_.kymoConfig.init();
  InitPluginConfig(plugins_);
  getchProcessInfo();
  getchPluginData();
  initEnvVariables(ctx_);
  launch([this](std::stop_token st) { updateEnvVariables(st); });
}

void KymoService::Start() {
  launch([this](std::stop_token st) { updateConfig(st); });
  // An empty task body starts no thread.
  if (taskBodies_.metricCollect) {
    launch([this](std::stop_token st) { taskBodies_.metricCollect(ctx_, st); });
  }
  if (taskBodies_.processInfoCollect) {
    // The queue is fetched on the calling thread while the capture is built, so it exists before
    // the task runs.
    launch([this, &q = getchProcessInfo()](std::stop_token st) {
      taskBodies_.processInfoCollect(ctx_, st, q);
    });
  }
  if (taskBodies_.processInfoSend) {
    launch([this, &q = getchProcessInfo()](std::stop_token st) {
      taskBodies_.processInfoSend(ctx_, st, q);
    });
  }
  // The collect tasks only start schedulers, which belong to plugins_; they run here, in order,
  // rather than on threads of their own that would end at once.
  CollectPluginTask(ctx_, plugins_, getchPluginData());
  launch([this, &q = getchPluginData()](std::stop_token st) { SendPluginTask(ctx_, st, q); });
  CollectCustomMonitorPluginTask(ctx_, plugins_, getchCustomMonitorData());
  launch([this, &q = getchCustomMonitorData()](std::stop_token st) {
    SendCustomMonitorPluginTask(ctx_, st, q);
  });
  CollectEventPluginTask(ctx_, plugins_, getchEventData());
  launch([this, &q = getchEventData()](std::stop_token st) { SendEventPluginTask(ctx_, st, q); });
}

ProcessInfoChan& KymoService::getchProcessInfo() {
  return lazily(queuesMutex_, chProcessInfo_, CH_PROCESS_INFO_CAPACITY);
}
PluginDataChan& KymoService::getchPluginData() {
  return lazily(queuesMutex_, chPluginData_, CH_PLUGIN_DATA_CAPACITY);
}
CustomMonitorDataChan& KymoService::getchCustomMonitorData() {
  return lazily(queuesMutex_, chCustomMonitorData_, CH_CUSTOM_MONITOR_DATA_CAPACITY);
}
EventDataChan& KymoService::getchEventData() {
  return lazily(queuesMutex_, chEventData_, CH_EVENT_DATA_CAPACITY);
}

void KymoService::updateConfig(std::stop_token stop) {
  auto& chProcessInfo = getchProcessInfo();
  // Pushes are applied one at a time in the order received; the loop ends when recv yields
  // nothing.
  while (auto text = ctx_.queues.kymoConfig.recv(stop)) {
    config::applyPushedConfig(*text, ctx_.kymoConfig, chProcessInfo, processExists_);
  }
}

void KymoService::updateEnvVariables(std::stop_token stop) {
  // The first refresh comes after one full wait, as Init has already set the value.
  auto ticker = ctx_.clock.ticker(ctx_.clock.duration(runtime::Wait::InstanceIdRefresh));
  while (ticker.wait(stop)) initEnvVariables(ctx_);
}

}  // namespace agent::kymo
