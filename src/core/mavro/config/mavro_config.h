#pragma once
// The log-collection configuration "conf_mavro.json". The current record is an immutable
// snapshot replaced as a whole (first load, reload, a change of the switch), so readers always
// see a whole one. Enable is never read from or written to the file: false at start, set only by
// pushes, and carried over by every reload. Pushed groups are written to the file (atomically:
// an unreadable file would stop the next start-up) and take effect at the next reload.
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel/mavro_errors.h"
#include "core/identity/config_file.h"
#include "core/runtime/clock.h"
#include "core/utils/text/errors.h"

namespace agent::mavro::config {

inline constexpr const char* MAVRO_CONFIG_FILE = "conf_mavro.json";

struct TopicConfig {
  std::string LogTopicId;
  std::string Path;
  std::string TimeExtractMode;
  std::string TimeExtractPattern;
  bool SingleLineLog = false;
  std::string MultiLineLogMarkTimePattern;
  std::string MultiLineLogMarkRegex;
  bool IsOsLog = false;
  bool operator==(const TopicConfig&) const = default;
};

struct GroupConfig {
  std::string GroupId;
  std::vector<TopicConfig> Topics;
  bool operator==(const GroupConfig&) const = default;
};

struct MAVROConfig {
  bool Enable = false;
  std::string Endpoint;
  std::vector<GroupConfig> Groups;
};

// The configuration part of a push: "Groups", absent (nullopt) when missing or null.
struct MAVROConfigRemote {
  std::optional<std::vector<GroupConfig>> Groups;
};

using MavroConfigPtr = std::shared_ptr<const MAVROConfig>;

// Whether this configuration has the log service collect: switched on with at least one group.
inline bool collectsLogs(const MAVROConfig& c) {
  return c.Enable && !c.Groups.empty();
}

// Decoders: keys without regard to case, unknown keys ignored, missing keys and null leave the
// zero value, a member of the wrong type is an error naming it. Pure.
agent::utils::Result<MAVROConfig> parseMavroConfig(std::string_view text);
agent::utils::Result<MAVROConfigRemote> parseRemoteConfig(std::string_view text);

// The file's form: compact, members in field order, Enable left out.
std::string marshalConfig(const MAVROConfig& c);
// The groups alone, as a bare array.
std::string marshalGroups(const std::vector<GroupConfig>& groups);

// One attempt to read `agentDir` + "/conf_mavro.json"; Enable is false. Logs the failure and
// returns NoConfigFileFound (cannot open) or ConfigFileValidationError (cannot decode).
agent::utils::Result<MAVROConfig> ReadConfig(const std::string& agentDir);

// Holds the current record of one agent directory's file.
class ConfigStore {
 public:
  // Retry waits come from `clock` (10 s, scaled by AGENT_TIME_SCALE); a failed write of a pushed
  // configuration is reported on `errors`.
  ConfigStore(std::string agentDir, channel::MavroErrorQueue& errors,
              const runtime::Clock& clock = runtime::systemClock());
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // First load (InitConfig): while none is loaded, reads until it succeeds, logging each failure
  // and waiting between attempts. nullptr only when `stop` came first.
  MavroConfigPtr InitConfig(std::stop_token stop = {});
  // The current record; loads it first (waiting) when none is loaded yet.
  MavroConfigPtr GetConfig(std::stop_token stop = {});
  // The current record, or nullptr before the first load. Never waits.
  MavroConfigPtr current() const { return file_.current(); }

  // Re-reads the file until it succeeds ("Reload mavro config error is %s." and a wait after
  // each failure). True when its Endpoint or Groups differ from the current record's, which is
  // then replaced, keeping the Enable current at the moment of the swap. False when they are
  // equal, or when `stop` came first.
  bool ReloadConfig(std::stop_token stop = {});

  // Sets the switch on the current record at once (nothing when none is loaded).
  void setEnable(bool enable);

  // Writes `c` to the file in its compact form, 0600, replacing it in one step. On failure logs
  // it, reports ERR_WRITE_MAVRO_CONFIG_FILE and returns false; the file keeps its old content.
  bool UpdateConfig(const MAVROConfig& c);

  const std::string& agentDir() const { return agentDir_; }

 private:
  std::string agentDir_;
  channel::MavroErrorQueue& errors_;
  agent::utils::ConfigFile<MAVROConfig> file_;
};

}  // namespace agent::mavro::config
