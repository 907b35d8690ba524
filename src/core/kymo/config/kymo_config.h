#pragma once
// The metrics configuration "conf_kymo.json". The current record is an immutable snapshot
// replaced as a whole (by the first load, a reload or a push), so readers always see a whole one.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/errors.h"

namespace agent::kymo::config {

struct HbProcess {
  std::string Pname;  // "name"
  std::int32_t Pid = 0;  // "pid"
};

struct KYMOConfig {
  bool Enable = true;
  std::string Endpoint;
  std::vector<HbProcess> EnableProcessList;   // "enable_processes"
  std::vector<std::string> SpecifiedProcList; // "specified_procs"
  bool EnablePlugin = false;
  std::string ExternalService;
};

using KymoConfigPtr = std::shared_ptr<const KYMOConfig>;

// Decodes the text of conf_kymo.json. Pure.
utils::Result<KYMOConfig> parseKymoConfig(std::string_view text);

// One attempt to read the file.
utils::Result<KYMOConfig> ReadConfig();

// First load: waits (retrying every 10 seconds) until the file is readable; Enable forced true.
void InitConfig();

// The current record; loads it first when none is loaded yet.
KymoConfigPtr GetConfig();

// Re-reads the file keeping Enable, EnableProcessList and SpecifiedProcList.
KymoConfigPtr ReloadConfig();

// Replaces the current record (pushes).
void publish(KYMOConfig next);

}  // namespace agent::kymo::config
