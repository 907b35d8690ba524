#include "core/kymo/kymo_service.h"

#include <utility>

#include "core/channel/channels.h"
#include "core/kymo/config/kymo_config.h"
#include "core/kymo/procinfo/tasks.h"
#include "core/kymo/report/collect.h"
#include "core/logs/loggers.h"
#include "core/process/process_source.h"
#include "core/runtime/durations.h"
#include "core/runtime/ticker.h"
#include "core/utils/general_config.h"
#include "platform/process.h"

namespace agent::kymo {
namespace {

agent::utils::Result<bool> systemProcessExists(std::int32_t pid) {
  auto exists = process::systemProcessSource().exists(pid);
  if (!exists) return agent::utils::fail(exists.error());
  return *exists;
}

template <typename T>
T& lazily(std::mutex& mu, std::unique_ptr<T>& slot, std::size_t capacity) {
  std::lock_guard lock(mu);
  if (!slot) slot = std::make_unique<T>(capacity);
  return *slot;
}

}  // namespace

void initEnvVariables() {
  const std::string id = agent::utils::GetConfig()->InstanceId;
  if (!platform::setEnv(KYMO_INSTANCE_ID_ENV, id)) {
    logs::kymoLogger().error("Set environment(KYMO_EVN_INSTANCE_ID) variable failed, error is: {}",
                             "the process environment refused the value");
  }
}

void StartMetricCollectTask(std::stop_token stop) {
  report::StartMetricCollectTask(stop);
}
void StartProcessInfoCollectTask(std::stop_token stop, ProcessInfoChan& chProcessInfo) {
  procinfo::StartProcessInfoCollectTask(stop, chProcessInfo);
}
void SendProcessInfoTask(std::stop_token stop, ProcessInfoChan& chProcessInfo) {
  procinfo::SendProcessInfoTask(stop, chProcessInfo);
}

// Join points of the plug-in work, which is not built yet: until it is, these start nothing and
// return at once.
void InitPluginConfig() {}
void CollectPluginTask(std::stop_token, PluginDataChan&) {}
void SendPluginTask(std::stop_token, PluginDataChan&) {}
void CollectCustomMonitorPluginTask(std::stop_token, CustomMonitorDataChan&) {}
void SendCustomMonitorPluginTask(std::stop_token, CustomMonitorDataChan&) {}
void CollectEventPluginTask(std::stop_token, EventDataChan&) {}
void SendEventPluginTask(std::stop_token, EventDataChan&) {}

KymoService::KymoService() : KymoService(KymoTasks{}) {}

KymoService::KymoService(KymoTasks tasks)
    : KymoService(channel::chKymoConfigChan(), systemProcessExists, std::move(tasks)) {}

KymoService::KymoService(runtime::Channel<std::string>& pushes, config::ProcessProbe processExists,
                         KymoTasks tasks)
    : pushes_(pushes), processExists_(std::move(processExists)), taskBodies_(std::move(tasks)) {}

KymoService::~KymoService() {
  for (auto& t : tasks_) t.request_stop();
  {
    std::lock_guard lock(queuesMutex_);
    if (chProcessInfo_) chProcessInfo_->close();
    if (chPluginData_) chPluginData_->close();
    if (chCustomMonitorData_) chCustomMonitorData_->close();
    if (chEventData_) chEventData_->close();
  }
  tasks_.clear();  // joins
}

template <typename Fn, typename... Args>
void KymoService::launch(Fn&& fn, Args&&... args) {
  tasks_.emplace_back(std::forward<Fn>(fn), std::forward<Args>(args)...);
}

void KymoService::Init() {
  config::InitConfig();
  InitPluginConfig();
  getchProcessInfo();
  getchPluginData();
  initEnvVariables();
  launch(&KymoService::updateEnvVariables);
}

void KymoService::Start() {
  launch([this](std::stop_token st) { updateConfig(st); });
  if (taskBodies_.metricCollect) launch(taskBodies_.metricCollect);
  if (taskBodies_.processInfoCollect) {
    launch(taskBodies_.processInfoCollect, std::ref(getchProcessInfo()));
  }
  if (taskBodies_.processInfoSend)
    launch(taskBodies_.processInfoSend, std::ref(getchProcessInfo()));
  launch(CollectPluginTask, std::ref(getchPluginData()));
  launch(SendPluginTask, std::ref(getchPluginData()));
  launch(CollectCustomMonitorPluginTask, std::ref(getchCustomMonitorData()));
  launch(SendCustomMonitorPluginTask, std::ref(getchCustomMonitorData()));
  launch(CollectEventPluginTask, std::ref(getchEventData()));
  launch(SendEventPluginTask, std::ref(getchEventData()));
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
  while (auto text = pushes_.recv(stop)) {
    config::applyPushedConfig(*text, config::configStore(), chProcessInfo, processExists_);
  }
}

void KymoService::updateEnvVariables(std::stop_token stop) {
  runtime::Ticker ticker(runtime::duration(runtime::Wait::InstanceIdRefresh));
  while (ticker.wait(stop)) initEnvVariables();
}

}  // namespace agent::kymo
