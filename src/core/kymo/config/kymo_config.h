#pragma once
// The metrics configuration "conf_kymo.json". The current record is an immutable snapshot
// replaced as a whole (by the first load, a reload or a push), so readers always see a whole one.
// Enable, EnableProcessList and SpecifiedProcList belong to pushes: the file's Enable is ignored
// (true after the first load) and a reload carries the three over from the record it replaces.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity/config_file.h"
#include "core/runtime/clock.h"
#include "core/utils/text/errors.h"

namespace agent::kymo::config {

inline constexpr const char* KYMO_CONFIG_FILE = "conf_kymo.json";

struct HbProcess {
  std::string Pname;     // "name"
  std::int32_t Pid = 0;  // "pid"
};

struct KYMOConfig {
  bool Enable = true;
  std::string Endpoint;
  std::vector<HbProcess> EnableProcessList;    // "enable_processes"
  std::vector<std::string> SpecifiedProcList;  // "specified_procs"
  bool EnablePlugin = false;
  std::string ExternalService;
};

using KymoConfigPtr = std::shared_ptr<const KYMOConfig>;

// Decodes the text of conf_kymo.json: keys without regard to case, unknown keys ignored, a member
// of the wrong type (or a process entry that is not an object) is an error. Pure.
agent::utils::Result<KYMOConfig> parseKymoConfig(std::string_view text);

// One attempt to read `agentDir` + "/conf_kymo.json". Logs the failure and returns
// NoConfigFileFound (cannot open) or ConfigFileValidationError (cannot decode). Bytes that are
// not UTF-8 read as U+FFFD, with one warning naming the file.
agent::utils::Result<KYMOConfig> ReadConfig(const std::string& agentDir);

// Holds the current record of one agent directory's file and serialises its writers. A push's
// change and a reload are serialised, so a reload always carries over the latest pushed members
// and a push is never overwritten by a reload that started before it.
class ConfigStore {
 public:
  // Retry waits come from `clock` (the durations table: 10 s, scaled by AGENT_TIME_SCALE).
  explicit ConfigStore(std::string agentDir, const runtime::Clock& clock = runtime::systemClock());
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // First load: while no record is loaded, reads the file until it succeeds (logging each
  // failure and waiting between attempts), forces Enable to true and publishes it. Returns the
  // current record; nullptr only when `stop` was requested before the first load succeeded.
  KymoConfigPtr init(std::stop_token stop = {});

  // The current record; loads it first (waiting) when none is loaded yet. Never nullptr.
  KymoConfigPtr get();

  // The current record, or nullptr before the first load. Never waits.
  KymoConfigPtr current() const { return file_.current(); }

  // Re-reads the file until it succeeds ("Reload kymo config error is ..." and a wait after each
  // failure), keeps Enable, EnableProcessList and SpecifiedProcList of the record it replaces
  // (Enable true when there was none), publishes and returns it. When `stop` is requested first,
  // returns the current record unchanged. Run by the heartbeat producer after every heartbeat.
  KymoConfigPtr reload(std::stop_token stop = {});

  // Applies `change` to a copy of the current record and publishes the copy; waits for the first
  // load when none is loaded yet. Returns the published record.
  KymoConfigPtr update(const std::function<void(KYMOConfig&)>& change);

 private:
  std::string agentDir_;
  agent::utils::ConfigFile<KYMOConfig> file_;
};

}  // namespace agent::kymo::config
