/*
 * Turns the injected hooks into start-up steps, skipping each hook that is empty. Services must be
 * registered before InitService and StartService, which walk the map in key order ("assistant",
 * "kymoService", "mavroService"), not in order of registration.
 */
#include "core/manager/service_manager.h"

namespace agent::manager {

void servicemanager::Init() {
  if (hooks_.initConfig) hooks_.initConfig();
  if (hooks_.startSignalHandling) hooks_.startSignalHandling();
}

void servicemanager::RegisterService() {
  if (hooks_.newKymoService) RegisterService(KYMO_SERVICE_KEY, hooks_.newKymoService());
  if (hooks_.newMavroService) RegisterService(MAVRO_SERVICE_KEY, hooks_.newMavroService());
  if (hooks_.newAssistant) RegisterService(ASSISTANT_SERVICE_KEY, hooks_.newAssistant());
}

void servicemanager::RegisterService(const std::string& key, std::unique_ptr<Service> service) {
  // A repeated key replaces and destroys the service held before.
  serviceMap[key] = std::move(service);
}

void servicemanager::InitService() {
  for (auto& [key, service] : serviceMap) service->Init();
}

void servicemanager::HeartBeat() {
  if (hooks_.startHeartbeat) hooks_.startHeartbeat();
}

void servicemanager::StartService() {
  for (auto& [key, service] : serviceMap) service->Start();
}

}  // namespace agent::manager
