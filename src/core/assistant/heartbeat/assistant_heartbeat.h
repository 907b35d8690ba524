#pragma once
// The assistant heartbeat: one post a minute that tells the server the assistant is there and
// brings back the assist switch, handed to the task puller on a channel of capacity 1. The host's
// environment goes along until the first heartbeat succeeds.
#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/assistant/config/assistant_client.h"
#include "core/runtime/channel.h"
#include "core/utils/text/errors.h"
#include "platform/host.h"

namespace agent::assistant::heartbeat {

inline constexpr const char* ASSISTANT_VERSION = "0.0.1";
inline constexpr const char* HB_STATUS_RUNNING = "RUNNING";
inline constexpr const char* HEARTBEAT_PATH = "/heartbeat";
inline constexpr const char* NO_IP = "<nil>";

// "env_info": the host as this build sees it.
struct Env {
  std::string Hostname;       // "hostname"; empty when the lookup failed
  std::string IP;             // "ip"
  std::string Arch;           // "arch": the build's architecture
  std::string OS;             // "os": the build's operating system
  std::string Distro;         // "distro"; omitted when empty
  std::string DistroVersion;  // "distro_version"; omitted when empty
};

// The request body. The wire format also knows "metric" and "extension", which this agent never
// fills and therefore never writes.
struct Heartbeat {
  std::string InstanceId;      // "instance_id", always written
  std::string Version;         // "version"; omitted when empty
  std::string User;            // "user"; omitted when empty
  int Pid = 0;                 // "pid"; omitted when 0
  std::string Status;          // "status", always written
  std::optional<Env> EnvInfo;  // "env_info"; omitted when absent
};

struct HBConfig {
  bool AssistSwitch = false;  // "assist_switch"
};

// The response body.
struct HBResp {
  std::optional<HBConfig> Config;  // "config"; absent when missing or null
};

struct HeartbeatState {
  std::chrono::system_clock::time_point LastUpdateTime;           // last attempt
  std::chrono::system_clock::time_point LastUpdateSucceededTime;  // last success
  bool IsEnvReported = false;  // set by the first success, never cleared
};

// The compact JSON body, keys in declaration order with the omissions above. Cannot fail.
std::string GetMarshalledRequestBody(const Heartbeat& hb);

// Decodes a response body: keys without regard to case, unknown keys ignored. Text that is not
// JSON, or a member of the wrong type, is an error. Pure.
agent::utils::Result<HBResp> parseHBResp(std::string_view body);

// The address to report from `addrs` (in the operating system's order): the first that is not a
// loopback address, of either family; else the last one looked at; else "<nil>". Pure.
std::string getFirstIP(const std::vector<platform::InterfaceAddress>& addrs);
// getFirstIP over this host's addresses; "<nil>" with an error line when none can be listed.
std::string getFirstIP();
// The account and host name; empty, with an error line, when the lookup fails.
std::string getCurrentUser();
std::string getHostname();

class AssistantHeartbeat {
 public:
  // Posts through `client` (its endpoint and project) and feeds `assistSwitch`. Both must outlive
  // this object.
  AssistantHeartbeat(config::AssistantClient& client, runtime::Channel<bool>& assistSwitch)
      : client_(client), switch_(assistSwitch) {}

  // One cycle: builds and sends a heartbeat, records the outcome, then puts the switch on the
  // channel, waiting while it holds an unread value. False when `stop` came before the value
  // could be put.
  bool SendHBExec(std::stop_token stop);
  // A cycle that could not even be started (the passes are all waiting on the server) counts as
  // a failed heartbeat: the attempt is recorded as failed and the switch goes off, replacing an
  // unread value, without waiting. To be called on the thread that also reads the switch.
  void missedCycle();

  Heartbeat getHB() const;
  // The environment, or nothing once a heartbeat has succeeded.
  std::optional<Env> getEnv() const;
  // One post of `hb`: the decoded response after a 200, nothing after a 204, an error for
  // everything else (no request, no response, another status, an undecodable 200 body).
  std::expected<std::optional<HBResp>, agent::utils::Error> sendHB(const Heartbeat& hb) const;
  // Stamps the attempt; on success (no `err`) also the success, and marks the environment sent.
  void updateHBState(const std::optional<agent::utils::Error>& err);

  HeartbeatState state() const;

 private:
  config::AssistantClient& client_;
  runtime::Channel<bool>& switch_;
  mutable std::mutex stateMutex_;  // heartbeat cycles may overlap
  HeartbeatState hbs_;
};

}  // namespace agent::assistant::heartbeat
