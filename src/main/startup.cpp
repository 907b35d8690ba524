#include "main/startup.h"

#include <cstdio>

#include "core/assistant/assistant.h"
#include "core/channel/channels.h"
#include "core/kymo/kymo_service.h"
#include "core/logs/loggers.h"
#include "core/manager/service_manager.h"
#include "core/mavro/errs/errors.h"
#include "core/mavro/mavro_service.h"
#include "core/runtime/channel.h"
#include "core/utils/errors.h"
#include "core/utils/general_config.h"
#include "platform/process.h"

namespace agent::startup {

void initStatics() {
  logs::loadAppConfig();
  mavro::errs::mavroErrorChan();
  utils::logdErrors();
  channel::initChannels();
}

void sendStopNotice() {
  logs::kymoLogger().info("Agent will send stop signal");
  logs::flushAll();
  platform::exitNow(0);
}

void sendUpgradeNotice() {
  logs::kymoLogger().info("This will send upgrade signal");
  logs::flushAll();
  platform::exitNow(0);
}

void runAgent() {
  runtime::Channel<bool> start(0);  // nothing ever sends on it

  manager::servicemanager manager(manager::ManagerHooks{
      .initConfig = [] { utils::InitConfig(); },
      .startSignalHandling = {},
      .startHeartbeat = {},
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
