#pragma once
// The assistant's configuration "conf_assistant.json". Unlike the other configuration files it
// is read at most twice: a missing or unreadable file falls back to the metrics endpoint, so the
// assistant always starts. Loaded once, never reloaded; Enable is always true after loading.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/context/service_context.h"
#include "core/utils/text/errors.h"

namespace agent::assistant::config {

inline constexpr const char* ASSISTANT_CONFIG_FILE = "conf_assistant.json";

struct AssistantConfig {
  bool Enable = false;          // no effect: replaced by true when loaded
  std::string Endpoint;         // the assistant's base URL (scheme and host, no trailing slash)
  bool EnablePlugin = false;    // accepted, not used
  std::string ExternalService;  // accepted, not used
};

using AssistantConfigPtr = std::shared_ptr<const AssistantConfig>;

// Decodes the file's text: keys without regard to case, unknown keys ignored, missing keys and
// null leave the zero value, a member of the wrong type is an error naming it. Pure.
agent::utils::Result<AssistantConfig> parseAssistantConfig(std::string_view text);

// One attempt to read `agentDir` + "/conf_assistant.json", as written (Enable untouched). Logs the
// outcome and returns NoConfigFileFound (cannot open) or ConfigFileValidationError (cannot
// decode) on failure.
agent::utils::Result<AssistantConfig> ReadConfig(const std::string& agentDir);

// The endpoint to use when conf_assistant.json cannot be read: the metrics service's, loading its
// configuration if needed. Empty when `stop` came first.
using FallbackEndpoint = std::function<std::optional<std::string>(std::stop_token)>;

// The loaded configuration of the context's agent directory.
class ConfigStore {
 public:
  // Reads from ctx.agentDir, waits through ctx.clock, falls back to `fallback`.
  ConfigStore(context::ServiceContext& ctx, FallbackEndpoint fallback)
      : ctx_(ctx), fallback_(std::move(fallback)) {}
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Loads once: a read; after a failure a wait (AssistantConfigRetry) and a second read; after
  // a second failure the default (the metrics endpoint, loading the metrics configuration if
  // needed). Enable is true in every case. Does nothing when already loaded. nullptr only when
  // `stop` came first; nothing is loaded then and a later call starts over.
  AssistantConfigPtr InitConfig(std::stop_token stop = {});
  // The loaded configuration; loads it first when needed (see InitConfig).
  AssistantConfigPtr GetConfig(std::stop_token stop = {});
  // The loaded configuration, or nullptr before loading. Never waits.
  AssistantConfigPtr current() const;

 private:
  context::ServiceContext& ctx_;
  FallbackEndpoint fallback_;
  std::mutex loadMutex_;  // one load at a time, so the file is read at most twice
  mutable std::mutex currentMutex_;
  AssistantConfigPtr current_;
};

}  // namespace agent::assistant::config
