/*
 * Reads the configuration file into a record and keeps the current record for the service.
 * ReadConfig feeds the file's text to parseKymoConfig, which relies on the same list decoders as
 * the push handler. ConfigStore gives ReadConfig to its ConfigFile as the loading step of the
 * first load and of reloads, together with a hook that adjusts the freshly read record. Those
 * hooks are where the members owned by pushes are protected from the file.
 */
#include "core/kymo/config/kymo_config.h"

#include <limits>
#include <utility>

#include "core/identity/read_config_file.h"
#include "core/kymo/config/kymo_config_json.h"
#include "core/logs/loggers.h"

namespace agent::kymo::config {

namespace json = agent::utils::json;
using agent::utils::fail;
using agent::utils::Result;

namespace {

Result<HbProcess> decodeProcess(const json::Json& v) {
  if (!v.is_object()) return json::cannotUnmarshal("a process object", v);
  HbProcess p;
  auto name = json::getString(v, "name");
  if (!name) return std::unexpected(name.error());
  auto pid = json::getInt(v, "pid");
  if (!pid) return std::unexpected(pid.error());
  // Checked in the wider type before it is narrowed: 2147483648 is one past the maximum and fails
  // here, where the cast below would make it a negative PID.
  if (*pid < std::numeric_limits<std::int32_t>::min() ||
      *pid > std::numeric_limits<std::int32_t>::max()) {
    return fail("json: pid " + std::to_string(*pid) + " overflows a 32-bit integer");
  }
  p.Pname = std::move(*name);
  p.Pid = static_cast<std::int32_t>(*pid);
  return p;
}

}  // namespace

Result<std::vector<HbProcess>> decodeProcessList(const json::Json& v) {
  std::vector<HbProcess> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return json::cannotUnmarshal("a list of processes", v);
  out.reserve(v.size());
  for (const auto& item : v) {
    auto p = decodeProcess(item);
    // One bad entry fails the whole list, and the entries decoded before it are dropped with it.
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<std::vector<std::string>> decodeStringList(const json::Json& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return json::cannotUnmarshal("a list of strings", v);
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return json::cannotUnmarshal("a string of the list", item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<KYMOConfig> parseKymoConfig(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  KYMOConfig c;
  // A text that is just null gives the default record, with Enable true.
  if (doc->is_null()) return c;
  if (!doc->is_object()) return json::cannotUnmarshal("the kymo configuration object", *doc);
  const json::Json& d = *doc;

  // The record's own default, true, is the fallback here.
  auto enable = json::getBool(d, "Enable", c.Enable);
  if (!enable) return std::unexpected(enable.error());
  auto endpoint = json::getString(d, "Endpoint");
  if (!endpoint) return std::unexpected(endpoint.error());
  auto plugin = json::getBool(d, "EnablePlugin");
  if (!plugin) return std::unexpected(plugin.error());
  auto external = json::getString(d, "ExternalService");
  if (!external) return std::unexpected(external.error());
  c.Enable = *enable;
  c.Endpoint = std::move(*endpoint);
  c.EnablePlugin = *plugin;
  c.ExternalService = std::move(*external);

  // An absent key leaves the list empty. The decoders do not know which key they work for, so the
  // key is put in front of their error.
  if (const json::Json* v = json::find(d, "enable_processes")) {
    auto list = decodeProcessList(*v);
    if (!list) return fail("enable_processes: " + list.error().message());
    c.EnableProcessList = std::move(*list);
  }
  if (const json::Json* v = json::find(d, "specified_procs")) {
    auto list = decodeStringList(*v);
    if (!list) return fail("specified_procs: " + list.error().message());
    c.SpecifiedProcList = std::move(*list);
  }
  return c;
}

Result<KYMOConfig> ReadConfig(const std::string& agentDir) {
  return utils::readConfigFile(agentDir + "/" + KYMO_CONFIG_FILE, "kymo", logs::kymoLogger(),
                               spdlog::level::info, parseKymoConfig);
}

// Both retries name the same wait, so a first load and a reload pause equally long after a failed
// read; the handlers differ only in the message.
ConfigStore::ConfigStore(std::string agentDir, const runtime::Clock& clock)
    : agentDir_(std::move(agentDir)),
      file_(clock,
            {.initRetry = runtime::Wait::KymoConfigRetry,
             .reloadRetry = runtime::Wait::KymoConfigRetry,
             .onInitFailure =
                 [](const agent::utils::Error& e) { logs::kymoLogger().error("{}", e.message()); },
             .onReloadFailure =
                 [](const agent::utils::Error& e) {
                   logs::kymoLogger().error("Reload kymo config error is {}", e.message());
                 }}) {}

KymoConfigPtr ConfigStore::init(std::stop_token stop) {
  return file_.init(
      stop, [this] { return ReadConfig(agentDir_); },
      [](KYMOConfig& first) { first.Enable = true; });
}

KymoConfigPtr ConfigStore::get() {
  // With a record loaded, the file is not touched. Otherwise init runs with a default stop token,
  // which can never be stopped, so the call lasts until a read succeeds.
  if (auto cur = current()) return cur;
  return init();
}

KymoConfigPtr ConfigStore::reload(std::stop_token stop) {
  return file_.reload(
      stop, [this] { return ReadConfig(agentDir_); },
      [](const KYMOConfig* previous, KYMOConfig& next) {
        // Only Endpoint, EnablePlugin and ExternalService can change through a reload. If a push
        // had set Enable to false, it stays false whatever the file says.
        if (previous) {
          next.Enable = previous->Enable;
          next.EnableProcessList = previous->EnableProcessList;
          next.SpecifiedProcList = previous->SpecifiedProcList;
        } else {
          next.Enable = true;  // the file's Enable never counts
        }
      });
}

// The get call is made for its effect: it ensures that a record exists for the change to start
// from.
KymoConfigPtr ConfigStore::update(const std::function<void(KYMOConfig&)>& change) {
  get();
  return file_.update(change);
}

}  // namespace agent::kymo::config
