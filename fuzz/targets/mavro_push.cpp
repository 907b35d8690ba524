// The log configuration pushed by the heartbeat ("mavro_config"). The whole input is applied as a
// push to a store over a scratch conf_mavro.json, reset before every input; it is also decoded as
// the push's inner "conf" text on its own, where the fuzzer reaches it without JSON quoting.
#include <cstdlib>
#include <string>

#include "core/channel/mavro_errors.h"
#include "core/mavro/config/config_push.h"
#include "core/mavro/config/mavro_config.h"
#include "core/utils/text/json.h"
#include "fuzz_target.h"

namespace config = agent::mavro::config;
namespace json = agent::utils::json;

namespace {

constexpr const char* kFile =
    R"({"Endpoint":"https://logs","Groups":[{"GroupId":"g","Topics":[{"LogTopicId":"t",)"
    R"("Path":"/var/log/a.log","TimeExtractMode":"","TimeExtractPattern":"","SingleLineLog":true,)"
    R"("MultiLineLogMarkTimePattern":"","MultiLineLogMarkRegex":"","IsOsLog":false}]}]})";

// The groups a push carries, when it is one the agent would apply.
std::optional<std::vector<config::GroupConfig>> pushedGroups(std::string_view text) {
  const auto doc = json::parse(text);
  if (!json::requireBool(doc, "enable")) return std::nullopt;
  auto conf = json::requireString(doc, "conf");
  if (!conf) return std::nullopt;
  auto remote = config::parseRemoteConfig(*conf);
  if (!remote || !remote->Groups) return std::nullopt;
  return std::move(*remote->Groups);
}

}  // namespace

FUZZ_TARGET(mavro_push) {
  static const fuzzing::ScratchDir dir("mavro_push");
  const auto text = fuzzing::text(data, size);

  // The inner text alone: groups that decode must survive the file's form.
  if (auto remote = config::parseRemoteConfig(text); remote && remote->Groups) {
    auto back =
        config::parseRemoteConfig(R"({"Groups":)" + config::marshalGroups(*remote->Groups) + "}");
    if (!back || back->Groups != remote->Groups) std::abort();
  }

  dir.write(config::MAVRO_CONFIG_FILE, kFile);
  agent::channel::MavroErrorQueue errors;
  config::ConfigStore store(dir.path(), errors);
  config::applyPushedConfig(text, store);
  // The next reload reads what the push left: it must read, and hold the pushed groups.
  auto file = config::ReadConfig(dir.path());
  if (!file) std::abort();
  if (auto groups = pushedGroups(text); groups && file->Groups != *groups) std::abort();
}
