/*
 * Loads the assistant's JSON configuration once, then hands out the same shared, immutable object.
 * GetConfig returns the stored object or falls through to InitConfig, which reads, waits, reads
 * again and at last asks the fallback for an endpoint. One mutex serializes loading; the other
 * guards just the pointer, so it is not held during file reads or the wait.
 */
#include "core/assistant/config/assistant_config.h"

#include <optional>
#include <utility>

#include "core/identity/read_config_file.h"
#include "core/logs/loggers.h"
#include "core/utils/net/url.h"
#include "core/utils/text/json.h"

namespace agent::assistant::config {

namespace json = agent::utils::json;
using agent::utils::fail;
using agent::utils::Result;

Result<AssistantConfig> parseAssistantConfig(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  AssistantConfig c;
  // A JSON null counts as a successful read with default values, so InitConfig neither retries nor
  // asks the fallback.
  if (doc->is_null()) return c;
  if (!doc->is_object()) return json::cannotUnmarshal("the assistant configuration object", *doc);
  auto enable = json::getBool(*doc, "Enable");
  if (!enable) return std::unexpected(enable.error());
  auto endpoint = json::getString(*doc, "Endpoint");
  if (!endpoint) return std::unexpected(endpoint.error());
  auto plugin = json::getBool(*doc, "EnablePlugin");
  if (!plugin) return std::unexpected(plugin.error());
  auto external = json::getString(*doc, "ExternalService");
  if (!external) return std::unexpected(external.error());
  c.Enable = *enable;
  c.Endpoint = std::move(*endpoint);
  c.EnablePlugin = *plugin;
  c.ExternalService = std::move(*external);
  return c;
}

Result<AssistantConfig> ReadConfig(const std::string& agentDir) {
  return utils::readConfigFile(agentDir + "/" + ASSISTANT_CONFIG_FILE, "assistant",
                               logs::assistantLogger(), spdlog::level::info, parseAssistantConfig);
}

AssistantConfigPtr ConfigStore::InitConfig(std::stop_token stop) {
  std::lock_guard load(loadMutex_);
  // A caller that waited on loadMutex_ while another one loaded finds the result here and does not
  // load again.
  if (auto cur = current()) return cur;
  auto conf = ReadConfig(ctx_.agentDir);
  if (!conf) {
    if (!ctx_.clock.sleep(stop, runtime::Wait::AssistantConfigRetry)) return nullptr;
    conf = ReadConfig(ctx_.agentDir);
  }
  AssistantConfig loaded;
  if (conf) {
    loaded = std::move(*conf);
  } else {
    auto endpoint = fallback_ ? fallback_(stop) : std::optional<std::string>();
    // Nothing is stored when no endpoint comes back, so a later call starts the whole load again.
    if (!endpoint) return nullptr;
    loaded.Endpoint = std::move(*endpoint);
  }
  // The assistant always runs, whatever the file says.
  loaded.Enable = true;
  utils::warnIfPlainHttp("assistant", loaded.Endpoint);
  auto next = std::make_shared<const AssistantConfig>(std::move(loaded));
  std::lock_guard lock(currentMutex_);
  current_ = next;
  return next;
}

AssistantConfigPtr ConfigStore::GetConfig(std::stop_token stop) {
  if (auto cur = current()) return cur;
  return InitConfig(stop);
}

AssistantConfigPtr ConfigStore::current() const {
  std::lock_guard lock(currentMutex_);
  return current_;
}

}  // namespace agent::assistant::config
