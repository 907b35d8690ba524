#include "main/startup.h"

#include <cstdio>
#include <thread>

#include "core/assistant/assistant.h"
#include "core/context/service_context.h"
#include "core/heartbeat/heartbeat.h"
#include "core/kymo/kymo_service.h"
#include "core/logs/loggers.h"
#include "core/logs/setup/setup.h"
#include "core/manager/service_manager.h"
#include "core/manager/signals.h"
#include "core/mavro/mavro_service.h"
#include "core/protect/fuse/circuit_breaker.h"
#include "core/protect/instance/single_instance.h"
#include "core/runtime/channel.h"
#include "core/utils/files/dirs.h"
#include "core/utils/text/errors.h"
#include "platform/process.h"

namespace agent::startup {

void initStatics() {
  logs::loadAppConfig();
  utils::logdErrors();
}

void sendStopNotice(context::ServiceContext& ctx) {
  logs::kymoLogger().info("Agent will send stop signal");
  manager::HandleSignalDirect(ctx, manager::SIG_STOP);
}

void sendUpgradeNotice(context::ServiceContext& ctx) {
  logs::kymoLogger().info("This will send upgrade signal");
  manager::HandleSignalDirect(ctx, manager::SIG_UPGRADE);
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

  // Lives as long as the process; its checks may end it.
  static protect::fuse::CircuitBreaker fuse(
      utils::InWorkingPath(protect::fuse::RECORD_FILE), ctx.clock,
      protect::fuse::processEnvironment(ctx.general, ctx.mavroConfig));
  if (fuse.IsSleepNeeded()) {
    fuse.DelFile();
    fuse.Sleep();
  }

  runtime::Channel<bool> start(0);  // nothing ever sends on it

  manager::servicemanager manager(manager::ManagerHooks{
      .initConfig = [&ctx] { ctx.general.InitConfig(); },
      .startSignalHandling = [&ctx] { manager::startSignalHandling(ctx); },
      .startHeartbeat =
          [&ctx] {
            // Lives as long as the process: the agent ends by exiting, never by stopping its
            // tasks.
            static heartbeat::HeartBeat hb(ctx);
            hb.start();
          },
      .newKymoService = [&ctx] { return std::make_unique<kymo::KymoService>(ctx); },
      .newMavroService = [&ctx] { return std::make_unique<mavro::MavroService>(ctx); },
      .newAssistant = [&ctx] { return std::make_unique<assistant::Assistant>(ctx); },
  });
  manager.Init();
  manager.RegisterService();
  manager.InitService();
  manager.HeartBeat();
  manager.StartService();
  static std::jthread fuseChecker([](std::stop_token stop) { fuse.Start(stop); });

  std::puts("Agent starts successfully.");
  std::fflush(stdout);
  logs::kymoLogger().info("This is agent main");
  for (;;) start.recv();
}

}  // namespace agent::startup
