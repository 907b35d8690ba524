#pragma once
// The plug-in list, "plugins/conf.json" in the folder beside the agent's directory. It is read
// once (and again on demand while it cannot be read); changing it needs a restart.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/text/errors.h"

namespace agent::kymo::plugins {

// Relative to the agent's directory.
inline constexpr const char* PLUGIN_CONFIG_FILE = "/.././plugins/conf.json";

inline constexpr std::int64_t DEFAULT_CRONTIME = 60;  // seconds; the floor of a known type
inline constexpr std::int64_t DEFAULT_MAX_TIMEOUT_PROC_NUM = 5;

// Types are matched exactly, letter case included; any other value leaves the entry unused.
inline constexpr std::string_view TYPE_AGENT = "Agent";  // or "": the default type
inline constexpr std::string_view TYPE_CUSTOM_MONITOR = "Custom Monitor";
inline constexpr std::string_view TYPE_EVENT = "Event";

struct EachPluginConfig {
  std::string Path;                    // "path": the program, run without arguments
  std::int64_t Crontime = 0;           // "crontime": run period in seconds
  std::string Type;                    // "type"
  std::int64_t MaxTimeoutProcNum = 0;  // "max_timeout_proc_num": a run may last this × Crontime
};

struct PluginConfig {
  std::vector<EachPluginConfig> Plugins;  // "plugins", in file order
};

using PluginConfigPtr = std::shared_ptr<const PluginConfig>;

// An entry as log messages show it: its four members in order, "{path 60 Agent 5}".
std::string describe(const EachPluginConfig& e);

// True for "", "Agent", "Custom Monitor" and "Event".
bool isKnownType(std::string_view type);

// Decodes the file's text: keys without regard to case, unknown keys ignored, a member of the
// wrong type (or an entry that is not an object) is an error. No correction is applied. Pure.
utils::Result<PluginConfig> parsePluginConfig(std::string_view text);

// The corrections made after reading, each logged as a warning: a known type's Crontime below
// 60 becomes 60; a MaxTimeoutProcNum of 0 or above 5 becomes 5 (for every entry).
void correctPluginConfig(PluginConfig& config);

// One attempt to read `agentDir` + PLUGIN_CONFIG_FILE, decoded and corrected. Logs and returns
// NoConfigFileFound (cannot open) or ConfigFileValidationError (cannot decode). A file that
// someone other than the agent's account and the administrators could change (see
// platform::writableByOthers) is refused with an error saying why, logged once.
utils::Result<PluginConfig> ReadPluginConfig(const std::string& agentDir);

// True the first time `text` is seen in this process: a refusal that repeats at every attempt is
// logged once.
bool firstNotice(const std::string& text);

// The read configuration of one agent directory and the three lists of entries by type.
// Thread-safe.
class PluginConfigStore {
 public:
  explicit PluginConfigStore(std::string agentDir);

  // Reads the file when nothing has been read yet (one attempt, no retry).
  void InitPluginConfig();
  // The configuration, trying InitPluginConfig first while none has been read: nullptr while the
  // file stays unreadable.
  PluginConfigPtr GetPluginConfig();

  // The entries of one type, in file order ("" and "Agent"; "Custom Monitor"; "Event"). A
  // non-empty list is kept and returned on later calls; an empty one is looked for again.
  std::vector<EachPluginConfig> GetDefaultPluginConfig();
  std::vector<EachPluginConfig> GetCustomMonitorPluginConfig();
  std::vector<EachPluginConfig> GetEventPluginConfig();

 private:
  std::vector<EachPluginConfig> listOf(std::vector<EachPluginConfig>& kept,
                                       bool (*keep)(const std::string&), const char* note);

  const std::string agentDir_;
  std::mutex pmutex_;  // serialises the read
  PluginConfigPtr pluginConfig_;
  std::mutex listsMutex_;
  std::vector<EachPluginConfig> defaultPluginConfigs_;
  std::vector<EachPluginConfig> customMonitorPluginConfigs_;
  std::vector<EachPluginConfig> eventPluginConfigs_;
};

}  // namespace agent::kymo::plugins
