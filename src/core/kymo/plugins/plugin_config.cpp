/*
 * Loads the plug-in list and hands out copies of its entries by type. ReadPluginConfig refuses a
 * file others could change, then has it parsed and corrected; PluginConfigStore keeps the first
 * successful result as a shared constant object and filters it into three lists. pmutex_ guards
 * that object and listsMutex_ the lists. The two are not held at the same time, so they need no
 * locking order.
 */
#include "core/kymo/plugins/plugin_config.h"

#include <mutex>
#include <set>
#include <utility>

#include "core/identity/read_config_file.h"
#include "core/logs/loggers.h"
#include "core/utils/files/files.h"
#include "core/utils/text/json.h"
#include "platform/files.h"

namespace agent::kymo::plugins {

namespace json = agent::utils::json;
using agent::utils::fail;
using agent::utils::Result;

// Path and Type come from the file, so they pass through logSafe before they reach a log line.
std::string describe(const EachPluginConfig& e) {
  // Appended piecewise: GCC 12 at -O3 gives a false -Wrestrict on "literal" + std::string.
  std::string out = "{";
  out += json::logSafe(e.Path);
  out += ' ';
  out += std::to_string(e.Crontime);
  out += ' ';
  out += json::logSafe(e.Type);
  out += ' ';
  out += std::to_string(e.MaxTimeoutProcNum);
  out += '}';
  return out;
}

// Decides only whether correctPluginConfig applies the Crontime floor. The filters of the three
// Get...PluginConfig methods compare types on their own, so a new type has to be added in both
// places.
bool isKnownType(std::string_view type) {
  return type.empty() || type == TYPE_AGENT || type == TYPE_CUSTOM_MONITOR || type == TYPE_EVENT;
}

// All or nothing: one faulty entry fails the whole list, unlike plug-in output, where the entries
// before a fault are kept.
Result<PluginConfig> parsePluginConfig(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  PluginConfig c;
  if (doc->is_null()) return c;
  if (!doc->is_object()) return json::cannotUnmarshal("the plugins configuration object", *doc);
  const json::Json* list = json::find(*doc, "plugins");
  // A document without the list is a valid, empty configuration, not an error.
  if (!list || list->is_null()) return c;
  if (!list->is_array()) return json::cannotUnmarshal("a list of plugins", *list);
  for (const auto& item : *list) {
    EachPluginConfig e;
    // A null entry stays in the list with default values. Its empty type makes it a default-type
    // entry, the correction gives it 60 and 5, and runPlugin later turns it down for its empty
    // path.
    if (item.is_null()) {
      c.Plugins.push_back(e);
      continue;
    }
    if (!item.is_object()) return json::cannotUnmarshal("a plugin object", item);
    // The reads below record a fault in `f` rather than returning it, so one check after the last
    // covers them all.
    json::Fields f(item);
    f.text("path", e.Path);
    f.integer("crontime", e.Crontime);
    f.text("type", e.Type);
    f.integer("max_timeout_proc_num", e.MaxTimeoutProcNum);
    if (f.error()) return std::unexpected(*f.error());
    c.Plugins.push_back(std::move(e));
  }
  return c;
}

void correctPluginConfig(PluginConfig& config) {
  auto& log = logs::kymoLogger();
  for (std::size_t i = 0; i < config.Plugins.size(); ++i) {
    EachPluginConfig& e = config.Plugins[i];
    log.debug("Plugin config[{}] is {}", i, describe(e));
    // 30 becomes 60, while 300 stays. An entry of unknown type keeps its value, as no list picks
    // it up.
    if (isKnownType(e.Type) && e.Crontime < DEFAULT_CRONTIME) {
      log.warn(
          "Plugin({}) crontime is {}, less than the default crontime {} seconds. Use default "
          "crontime.",
          describe(e), e.Crontime, DEFAULT_CRONTIME);
      e.Crontime = DEFAULT_CRONTIME;
    }
    // 0 and 9 both become 5, and 3 stays. A negative number passes unchanged and leaves a run no
    // time. With a Crontime of 60, the value 5 allows 300 seconds before scaling.
    if (e.MaxTimeoutProcNum == 0 || e.MaxTimeoutProcNum > DEFAULT_MAX_TIMEOUT_PROC_NUM) {
      log.warn("Plugin({}) max_timeout_proc_num is: {}, set it to default value({})", describe(e),
               e.MaxTimeoutProcNum, DEFAULT_MAX_TIMEOUT_PROC_NUM);
      e.MaxTimeoutProcNum = DEFAULT_MAX_TIMEOUT_PROC_NUM;
    }
  }
}

// insert reports whether the text was new. The set is shared by the whole process, runPlugin's
// refusals included, and keeps each distinct text until exit.
bool firstNotice(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  std::lock_guard lock(mutex);
  return seen.insert(text).second;
}

Result<PluginConfig> ReadPluginConfig(const std::string& agentDir) {
  const std::string file = agentDir + PLUGIN_CONFIG_FILE;
  // The list names programs the agent runs with its own rights: a list someone else can change
  // is someone else's orders.
  if (utils::IsFileExist(file)) {
    if (auto why = platform::writableByOthers(file)) {
      const std::string text = "The plugin list " + file + " is not used: " + *why;
      // Only the log line is limited to the first time; the caller gets the error at every
      // attempt.
      if (firstNotice(text)) logs::kymoLogger().error("{}", utils::json::logSafe(text));
      return utils::fail(text);
    }
  }
  auto parsed = utils::readConfigFile(file, "kymo plugins", logs::kymoLogger(), spdlog::level::info,
                                      parsePluginConfig);
  if (parsed) correctPluginConfig(*parsed);
  return parsed;
}

PluginConfigStore::PluginConfigStore(std::string agentDir) : agentDir_(std::move(agentDir)) {}

void PluginConfigStore::InitPluginConfig() {
  // Held during the read, so threads arriving together cause one successful read: the next one
  // finds the pointer set. After a failure it stays null and a later call tries again.
  std::lock_guard lock(pmutex_);
  if (pluginConfig_) return;
  if (auto read = ReadPluginConfig(agentDir_)) {
    pluginConfig_ = std::make_shared<const PluginConfig>(std::move(*read));
  }
}

PluginConfigPtr PluginConfigStore::GetPluginConfig() {
  {
    // Released before InitPluginConfig, which locks the same non-recursive mutex and would
    // otherwise deadlock.
    std::lock_guard lock(pmutex_);
    if (pluginConfig_) return pluginConfig_;
  }
  InitPluginConfig();
  std::lock_guard lock(pmutex_);
  return pluginConfig_;
}

// `kept` must be one of the three list members, since listsMutex_ guards it. The result is a copy
// the caller may use without a lock.
std::vector<EachPluginConfig> PluginConfigStore::listOf(std::vector<EachPluginConfig>& kept,
                                                        bool (*keep)(const std::string&),
                                                        const char* note) {
  {
    std::lock_guard lock(listsMutex_);
    if (!kept.empty()) return kept;
  }
  // The search runs unlocked, so a slow file read does not block callers whose list is already
  // there.
  std::vector<EachPluginConfig> found;
  if (auto config = GetPluginConfig()) {
    for (const auto& e : config->Plugins) {
      if (!keep(e.Type)) continue;
      // `note` is a format string checked only at run time; it gets the described entry as its one
      // argument.
      if (note) logs::kymoLogger().debug(fmt::runtime(note), describe(e));
      found.push_back(e);
    }
  }
  std::lock_guard lock(listsMutex_);
  // Two threads may have searched at once; the first non-empty list stays and both return it.
  if (kept.empty()) kept = found;
  return kept;
}

std::vector<EachPluginConfig> PluginConfigStore::GetDefaultPluginConfig() {
  return listOf(
      defaultPluginConfigs_, [](const std::string& t) { return t.empty() || t == TYPE_AGENT; },
      nullptr);
}

std::vector<EachPluginConfig> PluginConfigStore::GetCustomMonitorPluginConfig() {
  return listOf(
      customMonitorPluginConfigs_, [](const std::string& t) { return t == TYPE_CUSTOM_MONITOR; },
      "Custom monitor plugin config is: {}");
}

std::vector<EachPluginConfig> PluginConfigStore::GetEventPluginConfig() {
  return listOf(
      eventPluginConfigs_, [](const std::string& t) { return t == TYPE_EVENT; },
      "Event plugin config is: {}");
}

}  // namespace agent::kymo::plugins
