#include "main/startup.h"

#include <cstdio>

#include "core/assistant/assistant.h"
#include "core/channel/channels.h"
#include "core/heartbeat/heartbeat.h"
#include "core/kymo/kymo_service.h"
#include "core/logs/loggers.h"
#include "core/manager/service_manager.h"
#include "core/manager/signals.h"
#include "core/mavro/errs/errors.h"
#include "core/mavro/mavro_service.h"
#include "core/runtime/channel.h"
#include "core/upgrade/upgrade.h"
#include "core/utils/errors.h"
#include "core/utils/general_config.h"

namespace agent::startup {
namespace {

void startHeartbeat() {
  // Lives as long as the process: the agent ends by exiting, never by stopping its tasks.
  static heartbeat::HeartBeat hb;
  hb.start();
}

}  // namespace

void initStatics() {
  logs::loadAppConfig();
  mavro::errs::mavroErrorChan();
  utils::logdErrors();
  upgrade::initAgentHome();
  channel::initChannels();
}

void sendStopNotice() {
  logs::kymoLogger().info("Agent will send stop signal");
  manager::HandleSignalDirect(manager::SIG_STOP);
}

void sendUpgradeNotice() {
  logs::kymoLogger().info("This will send upgrade signal");
  manager::HandleSignalDirect(manager::SIG_UPGRADE);
}

void runAgent() {
  runtime::Channel<bool> start(0);  // nothing ever sends on it

  manager::servicemanager manager(manager::ManagerHooks{
      .initConfig = [] { utils::InitConfig(); },
      .startSignalHandling = manager::startSignalHandling,
      .startHeartbeat = startHeartbeat,
      .newKymoService = [] { return std::make_unique<kymo::KymoService>(); },
      .newMavroService = [] { return std::make_unique<mavro::MavroService>(); },
      .newAssistant = [] { return std::make_unique<assistant::Assistant>(); },
  });
  manager.Init();
  manager.RegisterService();
  manager.InitService();
  manager.HeartBeat();
  manager.StartService();

  std::puts("Agent starts successfully.");
  std::fflush(stdout);
  logs::kymoLogger().info("This is agent main");
  for (;;) start.recv();
}

}  // namespace agent::startup
