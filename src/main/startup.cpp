#include "main/startup.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "core/assistant/assistant.h"
#include "core/heartbeat/heartbeat.h"
#include "core/heartbeat/ports.h"
#include "core/kymo/config/kymo_config.h"
#include "core/kymo/kymo_service.h"
#include "core/logs/loggers.h"
#include "core/logsetup/setup.h"
#include "core/manager/service_manager.h"
#include "core/manager/signals.h"
#include "core/mavro/mavro_service.h"
#include "core/protect/fuse/circuit_breaker.h"
#include "core/protect/instance/single_instance.h"
#include "core/runtime/channel.h"
#include "core/utils/files/dirs.h"
#include "core/utils/net/url.h"
#include "core/utils/text/errors.h"
#include "platform/process.h"

namespace agent::startup {

namespace {

// What one service needs of another, in one place. Each port is filled in as the service that
// offers it is made; until then it offers nothing (the heartbeat, the signal task and the fuse
// start before the services are made, and read their ports only later).
struct Ports {
  heartbeat::Ports heartbeat;
  // The fuse stands aside while the log service collects files.
  std::function<bool()> logsCollecting;
  // The log endpoint, for the start-up warning about plain http.
  std::function<std::string()> logEndpoint;
};

// The metrics endpoint read through `store`, loading the configuration if needed.
assistant::config::FallbackEndpoint metricsEndpointOf(kymo::config::ConfigStore& store) {
  return [&store](std::stop_token stop) -> std::optional<std::string> {
    auto conf = store.init(stop);
    if (!conf) return std::nullopt;
    return conf->Endpoint;
  };
}

// The metrics endpoint: the metrics service's once it is made; before that (a shutdown notice
// during the first load of conf.json, or the stop and upgrade commands, which make no service)
// conf_kymo.json read on its own.
void wireMetricsEndpoint(heartbeat::Ports& ports, context::ServiceContext& ctx,
                         const std::atomic<kymo::KymoService*>& metrics) {
  static kymo::config::ConfigStore early(ctx.agentDir, ctx.clock);
  ports.metricsEndpoint = [&metrics] {
    auto* service = metrics.load();
    return (service ? service->config() : early).get()->Endpoint;
  };
}

// The configurations are loaded by now; the assistant's warns from its own.
void warnPlainHttpEndpoints(context::ServiceContext& ctx, Ports& ports) {
  if (auto general = ctx.general.GetConfig()) {
    utils::warnIfPlainHttp("metadata", general->MetadataEndpoint);
  }
  if (ports.heartbeat.metricsEndpoint) {
    utils::warnIfPlainHttp("metrics", ports.heartbeat.metricsEndpoint());
  }
  if (ports.logEndpoint) utils::warnIfPlainHttp("log", ports.logEndpoint());
}

void wireLogs(Ports& ports, mavro::MavroService& logs) {
  ports.logEndpoint = [&logs] {
    auto conf = logs.config().current();
    return conf ? conf->Endpoint : std::string();
  };
  ports.heartbeat.logDetail = [&logs] { return logs.takeErrorDetail(); };
  ports.heartbeat.addReload([&logs](std::stop_token) { logs.reloadAfterHeartbeat(); });
  ports.logsCollecting = [&logs] { return logs.collecting(); };
}

[[noreturn]] void sendNotice(context::ServiceContext& ctx, int signal) {
  static const std::atomic<kymo::KymoService*> noService{nullptr};
  static heartbeat::Ports ports;
  wireMetricsEndpoint(ports, ctx, noService);
  manager::HandleSignalDirect(ctx, ports, signal);
}

}  // namespace

void initStatics() {
  logs::loadAppConfig();
  utils::logdErrors();
}

void sendStopNotice(context::ServiceContext& ctx) {
  logs::kymoLogger().info("Agent will send stop signal");
  sendNotice(ctx, manager::SIG_STOP);
}

void sendUpgradeNotice(context::ServiceContext& ctx) {
  logs::kymoLogger().info("This will send upgrade signal");
  sendNotice(ctx, manager::SIG_UPGRADE);
}

void runAgent(context::ServiceContext& ctx) {
  if (auto checked = protect::instance::SingleInstanceCheck(); !checked) {
    logs::kymoLogger().warn("Agent will sleep one minute after single instance check error.Pid: {}",
                            platform::processId());
    logs::kymoLogger().flush();
    // The daemon starts the agent again once this process has ended; the wait keeps a daemon
    // that restarts at once from spinning.
    ctx.clock.sleep({}, runtime::Wait::SingleInstanceWait);
    std::fprintf(stderr, "%s\n", checked.error().message().c_str());
    logs::flushAll();
    platform::exitNow(2);
  }

  // Everything below lives as long as the process: the agent ends by exiting, never by stopping
  // its tasks.
  static Ports ports;

  static protect::fuse::CircuitBreaker fuse(
      utils::InWorkingPath(protect::fuse::RECORD_FILE), ctx.clock,
      protect::fuse::processEnvironment(
          ctx.general, [] { return ports.logsCollecting && ports.logsCollecting(); }));
  if (fuse.IsSleepNeeded()) {
    fuse.DelFile();
    fuse.Sleep();
  }

  runtime::Channel<bool> start(0);  // nothing ever sends on it

  // The assistant falls back to the metrics endpoint; it is made after the metrics service.
  static std::atomic<kymo::KymoService*> metrics{nullptr};
  wireMetricsEndpoint(ports.heartbeat, ctx, metrics);
  manager::servicemanager manager(manager::ManagerHooks{
      .initConfig = [&ctx] { ctx.general.InitConfig(); },
      .startSignalHandling = [&ctx] { manager::startSignalHandling(ctx, ports.heartbeat); },
      .startHeartbeat =
          [&ctx] {
            static heartbeat::HeartBeat hb(ctx, ports.heartbeat);
            hb.start();
          },
      .newKymoService =
          [&ctx] {
            auto service = std::make_unique<kymo::KymoService>(ctx);
            metrics = service.get();
            return service;
          },
      .newMavroService =
          [&ctx] {
            auto service = std::make_unique<mavro::MavroService>(ctx);
            wireLogs(ports, *service);
            return service;
          },
      .newAssistant =
          [&ctx] {
            return std::make_unique<assistant::Assistant>(
                ctx, metricsEndpointOf(metrics.load()->config()));
          },
  });
  manager.Init();
  manager.RegisterService();
  // The heartbeat reloads the log configuration, then the metrics configuration.
  ports.heartbeat.addReload([](std::stop_token stop) {
    if (auto* service = metrics.load()) service->config().reload(stop);
  });
  manager.InitService();
  warnPlainHttpEndpoints(ctx, ports);
  manager.HeartBeat();
  manager.StartService();
  static std::jthread fuseChecker([](std::stop_token stop) { fuse.Start(stop); });

  std::puts("Agent starts successfully.");
  std::fflush(stdout);
  logs::kymoLogger().info("This is agent main");
  for (;;) start.recv();
}

}  // namespace agent::startup
