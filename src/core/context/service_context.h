#pragma once
// The environment every service runs in, built once by the entry point and handed to every
// service: what touches the outside world or is shared by all. Time (one clock), the machine's
// statistics and processes, the network (the HTTP client and the signed-request sender), the
// agent's identity (conf.json and the keys), and the queues between the heartbeat and the
// services. A service's own state (its configuration store, its error reports) lives in the
// service; what one service needs of another goes through a named port wired at start-up.
#include <functional>
#include <string>

#include "core/channel/channels.h"
#include "core/endpoint/request_sender.h"
#include "core/identity/general_config.h"
#include "core/process/process_source.h"
#include "core/process/stats_source.h"
#include "core/runtime/clock.h"
#include "core/utils/net/http_client.h"

namespace agent::context {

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
  endpoint::RequestSender& sender;
  channel::Queues& queues;
};

// The context of one agent directory. Owns the client, the identity store, the sender and the
// queues; the clock and the sources are the machine's unless others are given.
class AgentContext {
 public:
  struct Parts {
    const runtime::Clock* clock = nullptr;        // the machine's clocks when null
    process::StatsSource* stats = nullptr;        // the machine's statistics when null
    process::ProcessSource* processes = nullptr;  // the machine's processes when null
    std::string workDir;                          // see ServiceContext::workDir
    // The HTTP client's source ports at each request; conf.json's when empty.
    std::function<utils::PortSettings(const utils::GeneralConfigStore&)> ports;
  };

  explicit AgentContext(std::string agentDir);
  AgentContext(std::string agentDir, Parts parts);
  AgentContext(const AgentContext&) = delete;
  AgentContext& operator=(const AgentContext&) = delete;

  ServiceContext& get() { return context_; }

 private:
  // The client asks the store for its source ports at each request; the store reads conf.json
  // (and the metadata service) through the client.
  Parts parts_;
  utils::HttpClient http_;
  utils::GeneralConfigStore general_;
  endpoint::RequestSender sender_;
  channel::Queues queues_;
  ServiceContext context_;
};

}  // namespace agent::context
