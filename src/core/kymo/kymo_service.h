#pragma once
// Metrics service. Init loads "conf_kymo.json" (waiting until it is readable), creates the
// queues and keeps "KYMO_EVN_INSTANCE_ID" current; Start launches the service's tasks and
// returns. Every task is a thread owned by the service that waits only interruptibly, so
// destroying the service stops and joins them (the agent itself never does; it exits).
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/kymo/config/config_push.h"
#include "core/kymo/config/kymo_context.h"
#include "core/kymo/model/event.h"
#include "core/kymo/model/metric.h"
#include "core/kymo/model/process_info.h"
#include "core/kymo/plugins/queues.h"
#include "core/kymo/plugins/scheduler.h"
#include "core/runtime/channel.h"
#include "core/runtime/service.h"

namespace agent::kymo {

inline constexpr const char* KYMO_INSTANCE_ID_ENV = "KYMO_EVN_INSTANCE_ID";

inline constexpr std::size_t CH_PROCESS_INFO_CAPACITY = 10;
inline constexpr std::size_t CH_PLUGIN_DATA_CAPACITY = 100;
inline constexpr std::size_t CH_CUSTOM_MONITOR_DATA_CAPACITY = 100;
inline constexpr std::size_t CH_EVENT_DATA_CAPACITY = 100;

using ProcessInfoChan = runtime::Channel<model::ChProcessList>;
using PluginDataChan = plugins::PluginDataChan;
using CustomMonitorDataChan = plugins::CustomMonitorDataChan;
using EventDataChan = plugins::EventDataChan;

// Sets KYMO_EVN_INSTANCE_ID to InstanceId of the general configuration (waiting for that
// configuration when it is not loaded yet); logs when the variable cannot be set.
void initEnvVariables(KymoContext& ctx);

// The service's tasks. Each is run on its own thread by Start, is given the service's stop
// token, and returns once it is requested. The plug-in collect tasks start the schedulers of
// `plugins` (only when Enable and EnablePlugin are true at that moment) and return at once; the
// schedulers and runs live in `plugins`.
void InitPluginConfig(plugins::PluginHost& plugins);
void StartMetricCollectTask(KymoContext& ctx, std::stop_token stop);
void StartProcessInfoCollectTask(KymoContext& ctx, std::stop_token stop,
                                 ProcessInfoChan& chProcessInfo);
void SendProcessInfoTask(KymoContext& ctx, std::stop_token stop, ProcessInfoChan& chProcessInfo);
void CollectPluginTask(KymoContext& ctx, plugins::PluginHost& plugins,
                       PluginDataChan& chPluginData);
void SendPluginTask(KymoContext& ctx, std::stop_token stop, PluginDataChan& chPluginData);
void CollectCustomMonitorPluginTask(KymoContext& ctx, plugins::PluginHost& plugins,
                                    CustomMonitorDataChan& chCustomMonitor);
void SendCustomMonitorPluginTask(KymoContext& ctx, std::stop_token stop,
                                 CustomMonitorDataChan& chCustomMonitor);
void CollectEventPluginTask(KymoContext& ctx, plugins::PluginHost& plugins,
                            EventDataChan& chEventData);
void SendEventPluginTask(KymoContext& ctx, std::stop_token stop, EventDataChan& chEventData);

// The bodies Start runs for metric collection and process information; a test may replace them,
// and an empty one is not started.
struct KymoTasks {
  using Task = std::function<void(KymoContext&, std::stop_token)>;
  using QueueTask = std::function<void(KymoContext&, std::stop_token, ProcessInfoChan&)>;
  Task metricCollect = StartMetricCollectTask;
  QueueTask processInfoCollect = StartProcessInfoCollectTask;
  QueueTask processInfoSend = SendProcessInfoTask;
};

class KymoService : public runtime::Service {
 public:
  // Reads pushes from the context's metrics-configuration queue, asks the context's processes
  // whether one exists and runs `tasks`.
  explicit KymoService(context::ServiceContext& env, KymoTasks tasks = {});
  // The same, judging processes with `processExists`.
  KymoService(context::ServiceContext& env, config::ProcessProbe processExists,
              KymoTasks tasks = {});
  // Stops and joins the service's threads; closes its queues first so no task stays blocked
  // on one.
  ~KymoService() override;
  KymoService(const KymoService&) = delete;
  KymoService& operator=(const KymoService&) = delete;

  void Init() override;
  void Start() override;

  // The service's configuration (conf_kymo.json and its pushes).
  config::ConfigStore& config() { return config_; }

  // The queues between the service's tasks, created on first use and owned by the service.
  ProcessInfoChan& getchProcessInfo();
  PluginDataChan& getchPluginData();
  CustomMonitorDataChan& getchCustomMonitorData();
  EventDataChan& getchEventData();

 private:
  // Applies each pushed text, until stopped.
  void updateConfig(std::stop_token stop);
  // Refreshes KYMO_EVN_INSTANCE_ID every 60 seconds, until stopped.
  void updateEnvVariables(std::stop_token stop);

  template <typename Fn, typename... Args>
  void launch(Fn&& fn, Args&&... args);

  config::ConfigStore config_;
  KymoContext ctx_;
  config::ProcessProbe processExists_;
  KymoTasks taskBodies_;

  std::mutex queuesMutex_;
  std::unique_ptr<ProcessInfoChan> chProcessInfo_;
  std::unique_ptr<PluginDataChan> chPluginData_;
  std::unique_ptr<CustomMonitorDataChan> chCustomMonitorData_;
  std::unique_ptr<EventDataChan> chEventData_;

  // After the queues: its runs may be waiting on one when it goes.
  plugins::PluginHost plugins_;

  std::vector<std::jthread> tasks_;  // last member: its threads go before what they use
};

}  // namespace agent::kymo
