#pragma once
// Everything a service touches outside itself, built once by the entry point and handed to every
// service, so nothing below reaches for a process-wide object: time, the machine's statistics
// and processes, the network, the configuration stores, the queues between the heartbeat and the
// services, and the log service's error reports. Tests build one with fakes (a short clock,
// scripted sources, a sender that records).
#include <functional>
#include <mutex>
#include <string>

#include "core/channel/channels.h"
#include "core/channel/mavro_errors.h"
#include "core/endpoint/request_sender.h"
#include "core/kymo/config/kymo_config.h"
#include "core/mavro/config/mavro_config.h"
#include "core/process/process_source.h"
#include "core/process/stats_source.h"
#include "core/runtime/clock.h"
#include "core/utils/config/general_config.h"
#include "core/utils/net/http_client.h"

namespace agent::context {

// The log service's reload of its configuration file, run by the heartbeat producer after every
// heartbeat. Nothing runs until the log service sets it.
class MavroReload {
 public:
  void set(std::function<void()> reload) {
    std::lock_guard lock(mu_);
    reload_ = std::move(reload);
  }
  void run() const {
    std::function<void()> reload;
    {
      std::lock_guard lock(mu_);
      reload = reload_;
    }
    if (reload) reload();
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> reload_;
};

struct ServiceContext {
  const runtime::Clock& clock;
  std::string agentDir;  // where the configuration files live
  // Where the state files kept in the working directory go (record.json); empty: the process's
  // working directory at each access.
  std::string workDir;
  process::StatsSource& stats;
  process::ProcessSource& processes;
  utils::HttpClient& http;
  utils::GeneralConfigStore& general;
  kymo::config::ConfigStore& kymoConfig;
  endpoint::RequestSender& sender;
  channel::Queues& queues;
  channel::MavroErrorQueue& mavroErrors;
  mavro::config::ConfigStore& mavroConfig;
  MavroReload& mavroReload;
};

// The real context of one agent directory: the system clock and sources, an HTTP client whose
// source ports follow conf.json, and fresh stores and queues. Owns what it builds.
class AgentContext {
 public:
  explicit AgentContext(std::string agentDir);
  AgentContext(const AgentContext&) = delete;
  AgentContext& operator=(const AgentContext&) = delete;

  ServiceContext& get() { return context_; }

 private:
  // The client asks the store for its source ports at each request; the store reads conf.json
  // (and the metadata service) through the client.
  utils::HttpClient http_;
  utils::GeneralConfigStore general_;
  endpoint::RequestSender sender_;
  kymo::config::ConfigStore kymoConfig_;
  channel::Queues queues_;
  channel::MavroErrorQueue mavroErrors_;
  mavro::config::ConfigStore mavroConfig_;
  MavroReload mavroReload_;
  ServiceContext context_;
};

}  // namespace agent::context
