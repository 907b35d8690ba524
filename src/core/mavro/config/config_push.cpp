#include "core/mavro/config/config_push.h"

#include <string>

#include "core/logs/loggers.h"
#include "core/utils/text/json.h"

namespace agent::mavro::config {

namespace json = agent::utils::json;

void applyPushedConfig(std::string_view text, ConfigStore& store) {
  auto& log = logs::mavroLogger();
  // The text is quoted in the messages; its stray bytes must not reach the log as they are.
  const std::string shown = json::logSafe(text);
  const auto doc = json::parse(text);

  auto enable = json::requireBool(doc, "enable");
  if (!enable) {
    log.error("Failed to parse config :[{}] to get enable, error is {}", shown,
              enable.error().message());
    return;
  }
  const bool enabled = *enable;
  auto cur = store.GetConfig();
  if (cur && cur->Enable != enabled) store.setEnable(enabled);

  auto conf = json::requireString(doc, "conf");
  if (!conf) {
    log.warn("Failed to parse config :[{}] to get conf, error is {}", shown,
             conf.error().message());
    return;
  }
  auto remote = parseRemoteConfig(*conf);
  if (!remote) {
    log.warn("Failed to unmarshal remote config, error is {} ", remote.error().message());
    return;
  }
  if (!remote->Groups) return;  // absent or null; an empty list does count

  cur = store.GetConfig();
  if (!cur) return;
  const std::string local = marshalGroups(cur->Groups);
  const std::string pushed = marshalGroups(*remote->Groups);
  if (local == pushed) return;
  log.debug("Remote groups config: {}", pushed);
  log.debug("Local groups config: {}", local);

  // The current groups stay until the next reload reads the file back.
  MAVROConfig next{cur->Enable, cur->Endpoint, std::move(*remote->Groups)};
  if (store.UpdateConfig(next)) {
    log.debug("Success to update mavro config.");
  } else {
    log.error("Failed to update mavro config.");
  }
}

}  // namespace agent::mavro::config
