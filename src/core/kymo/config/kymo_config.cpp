#include "core/kymo/config/kymo_config.h"

#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include "core/kymo/config/kymo_config_json.h"
#include "core/logs/loggers.h"
#include "core/runtime/durations.h"
#include "core/runtime/ticker.h"
#include "core/utils/dirs.h"

namespace agent::kymo::config {

namespace json = agent::utils::json;
using agent::utils::Error;
using agent::utils::fail;
using agent::utils::Result;

namespace {

std::unexpected<Error> notA(const char* want, const json::Json& got) {
  return fail(std::string("json: cannot unmarshal ") + got.type_name() + " into " + want);
}

Result<HbProcess> decodeProcess(const json::Json& v) {
  if (!v.is_object()) return notA("a process object", v);
  HbProcess p;
  auto name = json::getString(v, "name");
  if (!name) return std::unexpected(name.error());
  auto pid = json::getInt(v, "pid");
  if (!pid) return std::unexpected(pid.error());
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
  if (!v.is_array()) return notA("a list of processes", v);
  out.reserve(v.size());
  for (const auto& item : v) {
    auto p = decodeProcess(item);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<std::vector<std::string>> decodeStringList(const json::Json& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return notA("a list of strings", v);
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return notA("a string of the list", item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<KYMOConfig> parseKymoConfig(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  KYMOConfig c;
  if (doc->is_null()) return c;
  if (!doc->is_object()) return notA("the kymo configuration object", *doc);
  const json::Json& d = *doc;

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

Result<KYMOConfig> ReadConfig() {
  const std::string path = agent::utils::GetCurrentDirectory() + "/" + KYMO_CONFIG_FILE;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    logs::kymoLogger().error("Open kymo configuration file error: {}",
                             "open " + json::logSafe(path) + ": no such file or it cannot be read");
    return fail(agent::utils::logdErrors().NoConfigFileFound);
  }
  std::ostringstream read;
  read << in.rdbuf();
  const std::string text = std::move(read).str();
  // A file saved in a legacy code page still loads, its stray bytes read as U+FFFD; said once.
  if (auto note = json::invalidUtf8Note(text, path)) logs::kymoLogger().warn("{}", *note);
  auto parsed = parseKymoConfig(text);
  if (!parsed) {
    logs::kymoLogger().error("Parsing kymo configuration file error: {}", parsed.error().message());
    return fail(agent::utils::logdErrors().ConfigFileValidationError);
  }
  logs::kymoLogger().info("Successfully loaded kymo configuration file");
  return parsed;
}

KymoConfigPtr ConfigStore::current() const {
  std::lock_guard lock(currentMutex_);
  return current_;
}

void ConfigStore::publish(KymoConfigPtr next) {
  KymoConfigPtr old;
  {
    std::lock_guard lock(currentMutex_);
    old = std::exchange(current_, std::move(next));
  }
  // `old` may be the last reference: it is freed here, outside the lock.
}

bool ConfigStore::waitBeforeRetry(std::stop_token stop) const {
  auto wait = retryWait_ ? *retryWait_ : runtime::duration(runtime::Wait::KymoConfigRetry);
  return runtime::sleepFor(stop, wait);
}

KymoConfigPtr ConfigStore::init(std::stop_token stop) {
  if (auto cur = current()) return cur;
  std::lock_guard initLock(initMutex_);
  if (auto cur = current()) return cur;
  for (;;) {
    auto conf = ReadConfig();
    if (conf) {
      conf->Enable = true;
      std::lock_guard writeLock(writeMutex_);
      // A reload may have published a record while the file was being read; it stays.
      if (auto cur = current()) return cur;
      auto next = std::make_shared<const KYMOConfig>(std::move(*conf));
      publish(next);
      return next;
    }
    logs::kymoLogger().error("{}", conf.error().message());
    if (!waitBeforeRetry(stop)) return current();
  }
}

KymoConfigPtr ConfigStore::get() {
  if (auto cur = current()) return cur;
  return init();
}

KymoConfigPtr ConfigStore::reload(std::stop_token stop) {
  for (;;) {
    auto conf = ReadConfig();
    if (conf) {
      std::lock_guard writeLock(writeMutex_);
      if (auto cur = current()) {
        conf->Enable = cur->Enable;
        conf->EnableProcessList = cur->EnableProcessList;
        conf->SpecifiedProcList = cur->SpecifiedProcList;
      } else {
        conf->Enable = true;  // the file's Enable never counts
      }
      auto next = std::make_shared<const KYMOConfig>(std::move(*conf));
      publish(next);
      return next;
    }
    logs::kymoLogger().error("Reload kymo config error is {}", conf.error().message());
    if (!waitBeforeRetry(stop)) return current();
  }
}

KymoConfigPtr ConfigStore::update(const std::function<void(KYMOConfig&)>& change) {
  get();
  std::lock_guard writeLock(writeMutex_);
  auto next = std::make_shared<KYMOConfig>(*current());
  change(*next);
  KymoConfigPtr published = std::move(next);
  publish(published);
  return published;
}

void ConfigStore::reset() {
  std::lock_guard writeLock(writeMutex_);
  publish(nullptr);
}

ConfigStore& configStore() {
  static ConfigStore store;
  return store;
}

void InitConfig(std::stop_token stop) {
  configStore().init(stop);
}

KymoConfigPtr GetConfig() {
  return configStore().get();
}

KymoConfigPtr ReloadConfig(std::stop_token stop) {
  return configStore().reload(stop);
}

void resetKymoConfigForTest() {
  configStore().reset();
}

}  // namespace agent::kymo::config
