#pragma once
// What the heartbeat needs from the services: the metrics endpoint it posts to, the log
// service's error detail it carries, and the reloads it runs after each heartbeat. The services
// own these; start-up wires them here before the heartbeat starts, and nothing runs where
// nothing was wired.
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace agent::heartbeat {

class Ports {
 public:
  using Reload = std::function<void(std::stop_token)>;

  // The metrics service's endpoint, read at each heartbeat.
  std::function<std::string()> metricsEndpoint;
  // The log service's pending error reports as a detail text (empties them).
  std::function<std::string()> logDetail;

  // Adds a reload; they run in the order they were added.
  void addReload(Reload reload) {
    std::lock_guard lock(mu_);
    reloads_.push_back(std::move(reload));
  }
  void runReloads(std::stop_token stop) const {
    std::vector<Reload> reloads;
    {
      std::lock_guard lock(mu_);
      reloads = reloads_;
    }
    for (const auto& reload : reloads) reload(stop);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Reload> reloads_;
};

}  // namespace agent::heartbeat
