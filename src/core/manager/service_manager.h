#pragma once
// Brings the agent up: general configuration and signal task first, then every service's Init,
// the heartbeat tasks, and every service's Start. It has no run-time role afterwards and never
// stops a service; services end with the process.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/runtime/service.h"

namespace agent::manager {

using runtime::Service;

inline constexpr const char* KYMO_SERVICE_KEY = "kymoService";
inline constexpr const char* MAVRO_SERVICE_KEY = "mavroService";
inline constexpr const char* ASSISTANT_SERVICE_KEY = "assistant";

// The pieces the manager starts, injectable so the order can be proven without the real services.
struct ManagerHooks {
  std::function<void()> initConfig;           // returns once conf.json is loaded
  std::function<void()> startSignalHandling;  // launches the signal task, returns at once
  std::function<void()> startHeartbeat;       // launches the three heartbeat tasks
  std::function<std::unique_ptr<Service>()> newKymoService;
  std::function<std::unique_ptr<Service>()> newMavroService;
  std::function<std::unique_ptr<Service>()> newAssistant;
};

class servicemanager {
 public:
  explicit servicemanager(ManagerHooks hooks) : hooks_(std::move(hooks)) {}

  void Init();
  void RegisterService();
  void RegisterService(const std::string& key, std::unique_ptr<Service> service);
  void InitService();
  void HeartBeat();
  void StartService();

  const std::map<std::string, std::unique_ptr<Service>>& services() const { return serviceMap; }

 private:
  ManagerHooks hooks_;
  std::map<std::string, std::unique_ptr<Service>> serviceMap;
};

}  // namespace agent::manager
