/*
 * Turns configuration text into records and back, and keeps the current record in step with the
 * file. Both parsers share one chain of decoders, from group list to group to topic, and the first
 * failing element fails the whole text, so no partly decoded record gets out. Both marshal
 * functions share writeGroups, and such text also serves to tell whether two configurations
 * differ. In ConfigStore, UpdateConfig touches the file alone, setEnable the record in memory
 * alone, and ReloadConfig brings the file's Endpoint and Groups into memory.
 */
#include "core/mavro/config/mavro_config.h"

#include <optional>
#include <utility>

#include "core/identity/read_config_file.h"
#include "core/logs/loggers.h"
#include "core/mavro/errs/errors.h"
#include "core/utils/files/files.h"
#include "core/utils/text/json.h"

namespace agent::mavro::config {

namespace json = agent::utils::json;
using agent::utils::fail;
using agent::utils::Result;

namespace {

// A null element becomes a topic with default values and keeps its place in the list. The members
// are read in a row and the error is looked at once, after the last of them.
Result<TopicConfig> decodeTopic(const json::Json& v) {
  TopicConfig t;
  if (v.is_null()) return t;
  if (!v.is_object()) return json::cannotUnmarshal("a topic object", v);
  json::Fields m(v);
  m.text("LogTopicId", t.LogTopicId);
  m.text("Path", t.Path);
  m.text("TimeExtractMode", t.TimeExtractMode);
  m.text("TimeExtractPattern", t.TimeExtractPattern);
  m.flag("SingleLineLog", t.SingleLineLog);
  m.text("MultiLineLogMarkTimePattern", t.MultiLineLogMarkTimePattern);
  m.text("MultiLineLogMarkRegex", t.MultiLineLogMarkRegex);
  m.flag("IsOsLog", t.IsOsLog);
  if (m.error()) return std::unexpected(*m.error());
  return t;
}

Result<GroupConfig> decodeGroup(const json::Json& v) {
  GroupConfig g;
  if (v.is_null()) return g;
  if (!v.is_object()) return json::cannotUnmarshal("a group object", v);
  json::Fields m(v);
  m.text("GroupId", g.GroupId);
  if (m.error()) return std::unexpected(*m.error());
  // Missing and null `Topics` both leave the list empty and are no error: {"GroupId":"g"} decodes
  // to group g with no topics.
  if (const json::Json* topics = json::find(v, "Topics"); topics && !topics->is_null()) {
    if (!topics->is_array()) return json::cannotUnmarshal("the list of topics", *topics);
    g.Topics.reserve(topics->size());
    for (const auto& t : *topics) {
      auto topic = decodeTopic(t);
      if (!topic) return std::unexpected(topic.error());
      g.Topics.push_back(std::move(*topic));
    }
  }
  return g;
}

// Null is refused here, unlike in the element decoders, so both parsers filter it out before
// calling.
Result<std::vector<GroupConfig>> decodeGroups(const json::Json& v) {
  std::vector<GroupConfig> out;
  if (!v.is_array()) return json::cannotUnmarshal("the list of groups", v);
  out.reserve(v.size());
  for (const auto& g : v) {
    auto group = decodeGroup(g);
    if (!group) return std::unexpected(group.error());
    out.push_back(std::move(*group));
  }
  return out;
}

// Texts built here are compared as strings to detect changes, so the output must depend on the
// values alone. A member added to TopicConfig but not written here would be lost from the file,
// and a difference in it would go unnoticed.
void writeGroups(json::Writer& w, const std::vector<GroupConfig>& groups) {
  w.beginArray();
  for (const auto& g : groups) {
    w.beginObject().key("GroupId").value(g.GroupId).key("Topics").beginArray();
    for (const auto& t : g.Topics) {
      w.beginObject()
          .key("LogTopicId")
          .value(t.LogTopicId)
          .key("Path")
          .value(t.Path)
          .key("TimeExtractMode")
          .value(t.TimeExtractMode)
          .key("TimeExtractPattern")
          .value(t.TimeExtractPattern)
          .key("SingleLineLog")
          .value(t.SingleLineLog)
          .key("MultiLineLogMarkTimePattern")
          .value(t.MultiLineLogMarkTimePattern)
          .key("MultiLineLogMarkRegex")
          .value(t.MultiLineLogMarkRegex)
          .key("IsOsLog")
          .value(t.IsOsLog)
          .endObject();
    }
    w.endArray().endObject();
  }
  w.endArray();
}

}  // namespace

Result<MAVROConfig> parseMavroConfig(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  MAVROConfig c;
  // The text null is a valid, empty configuration: no endpoint, no groups.
  if (doc->is_null()) return c;
  if (!doc->is_object()) return json::cannotUnmarshal("the mavro configuration object", *doc);
  json::Fields m(*doc);
  m.text("Endpoint", c.Endpoint);
  if (m.error()) return std::unexpected(*m.error());
  if (const json::Json* groups = json::find(*doc, "Groups"); groups && !groups->is_null()) {
    auto decoded = decodeGroups(*groups);
    if (!decoded) return std::unexpected(decoded.error());
    c.Groups = std::move(*decoded);
  }
  return c;
}

Result<MAVROConfigRemote> parseRemoteConfig(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  MAVROConfigRemote r;
  if (doc->is_null()) return r;
  if (!doc->is_object()) return json::cannotUnmarshal("the remote configuration object", *doc);
  if (const json::Json* groups = json::find(*doc, "Groups"); groups && !groups->is_null()) {
    auto decoded = decodeGroups(*groups);
    if (!decoded) return std::unexpected(decoded.error());
    // An empty list still sets the optional: {"Groups":[]} gives a list of length 0, while {} and
    // {"Groups":null} give nullopt.
    r.Groups = std::move(*decoded);
  }
  return r;
}

// With endpoint e and no groups the text is {"Endpoint":"e","Groups":[]}.
std::string marshalConfig(const MAVROConfig& c) {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("Endpoint").value(c.Endpoint).key("Groups");
  writeGroups(w, c.Groups);
  w.endObject();
  return out;
}

std::string marshalGroups(const std::vector<GroupConfig>& groups) {
  std::string out;
  json::Writer w(out);
  writeGroups(w, groups);
  return out;
}

Result<MAVROConfig> ReadConfig(const std::string& agentDir) {
  return utils::readConfigFile(agentDir + "/" + MAVRO_CONFIG_FILE, "mavro", logs::mavroLogger(),
                               spdlog::level::debug, parseMavroConfig);
}

ConfigStore::ConfigStore(std::string agentDir, channel::MavroErrorQueue& errors,
                         const runtime::Clock& clock)
    : agentDir_(std::move(agentDir)),
      errors_(errors),
      file_(clock,
            {.initRetry = runtime::Wait::MavroConfigRetry,
             .reloadRetry = runtime::Wait::MavroConfigRetry,
             .onInitFailure =
                 [](const agent::utils::Error& e) { logs::mavroLogger().error("{}", e.message()); },
             .onReloadFailure =
                 [](const agent::utils::Error& e) {
                   logs::mavroLogger().error("Reload mavro config error is {}.", e.message());
                 }}) {}

MavroConfigPtr ConfigStore::InitConfig(std::stop_token stop) {
  return file_.init(stop, [this] { return ReadConfig(agentDir_); });
}

MavroConfigPtr ConfigStore::GetConfig(std::stop_token stop) {
  if (auto cur = current()) return cur;
  return InitConfig(stop);
}

bool ConfigStore::ReloadConfig(std::stop_token stop) {
  bool changed = false;
  file_.reload(
      stop, [this] { return ReadConfig(agentDir_); },
      [&](const MAVROConfig* previous, MAVROConfig& next) {
        changed = true;  // read: a change unless it equals the current record
        // Without a previous record there is no switch to carry over, so collection starts
        // switched off.
        next.Enable = previous ? previous->Enable : false;
      },
      [&](const MAVROConfig& cur, const MAVROConfig& next) {
        // Comparing the marshalled texts leaves Enable out, so a flipped switch alone is no
        // change. The result overwrites the provisional true set above, and the return value is
        // its opposite: true for equal records.
        changed = marshalConfig(cur) != marshalConfig(next);
        return !changed;
      });
  return changed;
}

void ConfigStore::setEnable(bool enable) {
  if (!current()) return;
  // The switch goes through the file holder's update because readers share the current record as
  // const and must not see it change under them.
  file_.update([&](MAVROConfig& c) { c.Enable = enable; });
}

bool ConfigStore::UpdateConfig(const MAVROConfig& c) {
  // `c.Enable` is not part of this text, so its value has no effect on the file.
  const std::string text = marshalConfig(c);
  auto written = agent::utils::WriteFileAtomic(agentDir_ + "/" + MAVRO_CONFIG_FILE, text, 0600);
  if (!written) {
    logs::mavroLogger().error("Failed to persist mavro config to local file, error: {}",
                              written.error().message());
    errors_.PushError(errs::ERR_WRITE_MAVRO_CONFIG_FILE);
    return false;
  }
  return true;
}

}  // namespace agent::mavro::config
