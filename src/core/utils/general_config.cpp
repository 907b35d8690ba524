/*
 * Loads conf.json into an immutable record, overlays it with instance metadata and publishes it
 * for the whole process. ReadConfig does one attempt: read, parse, publish the port settings, then
 * merge metadata and refresh the keys in KeyState. InitConfig stores the first record and
 * ReloadConfig replaces it, both pausing and retrying after a failure until they are stopped.
 * GetConfig waits for a first record, then hands out a private copy carrying the keys KeyState
 * selects at that moment. The record, the cached metadata and the atomics live in one State shared
 * by all threads.
 */
#include "core/utils/general_config.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/logs/loggers.h"
#include "core/runtime/durations.h"
#include "core/runtime/ticker.h"
#include "core/utils/dirs.h"
#include "core/utils/json.h"
#include "core/utils/key_state.h"
#include "core/utils/metadata.h"

namespace agent::utils {
namespace {

// Gaps between refreshes, counted in calls of refreshScheduleStep, not in seconds. Starting from i
// = j = 0, calls 1, 2, 3, 5, 8, 13, 21 and 31 are due, then every tenth.
constexpr int WAIT_TIME_ARR[] = {0, 1, 1, 2, 3, 5, 8, 10};
constexpr int WAIT_TIME_LAST = static_cast<int>(std::size(WAIT_TIME_ARR)) - 1;

// Holds the current record; swapped as a whole under a lock that guards nothing else (cheaper to
// reason about than atomic<shared_ptr>, whose GCC 12 implementation trips ThreadSanitizer).
class CurrentConfig {
 public:
  // Returns a counted pointer, so a reader keeps its record intact while store() puts another in
  // place.
  ConfigPtr load() const {
    std::lock_guard lock(mu_);
    return ptr_;
  }
  void store(ConfigPtr p) {
    std::lock_guard lock(mu_);
    ptr_ = std::move(p);
  }

 private:
  mutable std::mutex mu_;
  ConfigPtr ptr_;
};

// Lock order: InitConfig holds initMutex while the load beneath it takes metaMutex and the
// record's own lock, so code holding either of those must not take initMutex.
struct State {
  CurrentConfig config;
  std::mutex initMutex;
  std::mutex metaMutex;
  std::shared_ptr<const MetaData> metaData;  // set once, at the first successful fetch
  std::atomic<int> deltaTime{60};
  std::atomic<std::int64_t> clientPort{0};
  std::atomic<std::int64_t> portNum{200};
};

State& state() {
  static State s;
  return s;
}

// Metadata is fetched until it succeeds once; later calls reuse the cached value. A failed fetch
// leaves conf as the file gave it, and the next due call tries again.
void updateBasicInfo(GeneralConfig& conf) {
  auto& st = state();
  std::shared_ptr<const MetaData> meta;
  {
    // Held across the fetch, so two threads loading at once do not both request the metadata.
    std::lock_guard lock(st.metaMutex);
    if (!st.metaData) {
      logs::kymoLogger().info("Try to get metadata from openstack");
      auto fetched = getConfFromOpenstack(conf.MetadataEndpoint);
      if (!fetched) {
        logs::kymoLogger().error("Can not load openstack meta data, err is {}",
                                 fetched.error().message());
        return;
      }
      st.metaData = std::make_shared<const MetaData>(std::move(*fetched));
    }
    // Taking a reference under the lock lets the merge below run unlocked, even if the cached
    // pointer is reset meanwhile.
    meta = st.metaData;
  }
  if (conf.ProjectId != meta->ProjectId || conf.InstanceId != meta->InstanceId) {
    logs::kymoLogger().warn(
        "The projectId or instanceId of conf.json is not consistent with metadata, use metadata. "
        "In conf.json, projectId is [{}], instanceId is [{}]. MetaData is {}",
        conf.ProjectId, conf.InstanceId, toString(*meta));
    conf.ProjectId = meta->ProjectId;
    conf.InstanceId = meta->InstanceId;
  }
  // This one value leaves the file's setting in place. Anything else replaces it, even an empty
  // string, which updateConfigUsingMeta may then fill from the previous record.
  if (meta->ExternalService != EXTERNAL_SERVICE_ZOLK) conf.ExternalService = meta->ExternalService;
  if (!meta->AppTask.empty()) conf.AppTask = meta->AppTask;
}

// Hands the file's keys to KeyState before asking for fresh ones, so they are registered even when
// the request fails. Failure is logged and does not fail the load.
void updateAKSK(const GeneralConfig& conf) {
  KeyState::instance().setConf(conf.AccessKey, conf.SecretKey);
  auto r = getAKSKFromOpenStack(conf.MetadataEndpoint);
  if (!r) {
    logs::kymoLogger().warn("Failed to get aksk data from openstack, {}", r.error().message());
  } else {
    logs::kymoLogger().debug("Update ak/sk successfully");
  }
}

// Two independent triggers: keys already held from the API are renewed on every load, while
// metadata and keys together follow the schedule. The file's keys reach KeyState through
// updateAKSK alone, so when neither trigger fires an edited AccessKey waits for a later load.
void updateConfigUsingMeta(int& i, int& j, GeneralConfig& conf) {
  auto api = KeyState::instance().api();
  if (!api.access.empty() && !api.secret.empty()) {
    logs::kymoLogger().info("Start to get ak/sk to update config");
    updateAKSK(conf);
  }
  if (refreshScheduleStep(i, j)) {
    logs::kymoLogger().info("Start to get meta data and ak/sk to update config");
    updateBasicInfo(conf);
    updateAKSK(conf);
  }
  // Runs last, so it fills just what both the file and the metadata left empty. On the first load
  // there is no previous record and the fields stay empty.
  if (auto prev = state().config.load()) {
    if (conf.ProjectId.empty()) conf.ProjectId = prev->ProjectId;
    if (conf.InstanceId.empty()) conf.InstanceId = prev->InstanceId;
    if (conf.ExternalService.empty()) conf.ExternalService = prev->ExternalService;
  }
}

}  // namespace

// i indexes the gap being waited out and j counts calls since the last due one. With i = 3 (gap 2)
// and j = 1, this call is not due and leaves j = 2; the next is due and leaves i = 4, j = 1.
// Callers start both at 0 and keep them between calls.
bool refreshScheduleStep(int& i, int& j) {
  bool due = WAIT_TIME_ARR[i] == j;
  if (due) {
    j = 0;
    // Stops at the last entry, which keeps the index in range and makes the final gap repeat.
    if (i < WAIT_TIME_LAST) ++i;
  }
  ++j;
  return due;
}

Result<GeneralConfig> parseGeneralConfig(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  GeneralConfig c;
  // A document that is a bare null is accepted and gives the record's defaults.
  if (doc->is_null()) return c;
  if (!doc->is_object()) return fail("conf.json is not a JSON object");
  // The member's present value goes in as the fallback, so an absent or null key leaves it
  // unchanged.
  auto str = [&](std::string_view key, std::string& out) -> Result<void> {
    auto v = json::getString(*doc, key, out);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  const json::Json& d = *doc;
  Result<void> ok;
  for (auto [key, member] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"InstanceId", &c.InstanceId},
           {"ProjectId", &c.ProjectId},
           {"AppTask", &c.AppTask},
           {"AccessKey", &c.AccessKey},
           {"SecretKey", &c.SecretKey},
           {"AKSKToken", &c.AKSKToken},
           {"RegionId", &c.RegionId},
           {"ExternalService", &c.ExternalService},
           {"MetadataEndpoint", &c.MetadataEndpoint}}) {
    if (!(ok = str(key, *member))) return std::unexpected(ok.error());
  }
  // Unlike the strings, these fall back to the getters' own defaults: an absent PortNum becomes 0
  // and an absent flag false.
  auto i1 = json::getInt(d, "ClientPort");
  auto i2 = json::getInt(d, "PortNum");
  auto b1 = json::getBool(d, "DarvFlag");
  auto b2 = json::getBool(d, "DetailMonitorEnable");
  auto b3 = json::getBool(d, "mavro_circuit_breaker_enable");
  auto n1 = json::getNumber(d, "cpu_first_pct_threshold");
  auto n2 = json::getNumber(d, "cpu_second_pct_threshold");
  auto u1 = json::getUint(d, "memory_first_threshold");
  auto u2 = json::getUint(d, "memory_second_threshold");
  // The first failure in this order is the one reported. It must be checked before the results are
  // dereferenced below.
  for (const Error* e :
       {i1 ? nullptr : &i1.error(), i2 ? nullptr : &i2.error(), b1 ? nullptr : &b1.error(),
        b2 ? nullptr : &b2.error(), b3 ? nullptr : &b3.error(), n1 ? nullptr : &n1.error(),
        n2 ? nullptr : &n2.error(), u1 ? nullptr : &u1.error(), u2 ? nullptr : &u2.error()}) {
    if (e) return std::unexpected(*e);
  }
  c.ClientPort = *i1;
  c.PortNum = *i2;
  c.DarvFlag = *b1;
  c.DetailMonitorEnable = *b2;
  c.MAVROCircuitBreakerEnable = *b3;
  c.CPU1stPctThreshold = *n1;
  c.CPU2ndPctThreshold = *n2;
  c.Memory1stThreshold = *u1;
  c.Memory2ndThreshold = *u2;
  if (c.MetadataEndpoint.empty()) c.MetadataEndpoint = DEFAULT_METADATA_ENDPOINT;
  // Drops trailing slashes, so "host/md//" becomes "host/md"; a lone "/" is kept.
  while (c.MetadataEndpoint.size() > 1 && c.MetadataEndpoint.back() == '/')
    c.MetadataEndpoint.pop_back();
  return c;
}

// Returns the merged record without storing it; that is the caller's step. A file that cannot be
// opened or parsed leaves i and j untouched, so failed attempts do not use up the schedule.
Result<GeneralConfig> ReadConfig(int& i, int& j) {
  std::string path = GetCurrentDirectory() + "/conf.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    logs::kymoLogger().error("Loading general configuration file error: {}",
                             "open " + json::logSafe(path) + ": no such file or it cannot be read");
    return fail(logdErrors().NoConfigFileFound);
  }
  std::ostringstream read;
  read << in.rdbuf();
  const std::string text = std::move(read).str();
  // A file saved in a legacy code page still loads, its stray bytes read as U+FFFD; said once.
  if (auto note = json::invalidUtf8Note(text, path)) logs::kymoLogger().warn("{}", *note);
  auto parsed = parseGeneralConfig(text);
  if (!parsed) {
    logs::kymoLogger().error("Parsing general configuration file error: {}",
                             parsed.error().message());
    return fail(logdErrors().ConfigFileValidationError);
  }
  GeneralConfig conf = std::move(*parsed);
  auto& st = state();
  // Published before the metadata step, so code reading the port settings during those calls sees
  // this file's values.
  st.clientPort = conf.ClientPort;
  st.portNum = conf.PortNum;
  logs::kymoLogger().info("Successfully loaded general configuration file");
  updateConfigUsingMeta(i, j, conf);
  if (conf.DetailMonitorEnable) {
    st.deltaTime = 10;
    logs::kymoLogger().info("DetailMonitorEnable is true, set delta time to {} s.", 10);
  }
  return conf;
}

// Returns true once a record exists, whoever loaded it, and false when the stop request ends the
// pause.
bool InitConfig(std::stop_token stop) {
  auto& st = state();
  for (;;) {
    {
      // Held for one attempt only, never across the pause, so a stop or a second caller is not
      // kept waiting behind a sleeping loader.
      std::lock_guard lock(st.initMutex);
      // Checked under the lock: a caller that waited for another's successful attempt finds its
      // record and does not load again.
      if (st.config.load()) return true;
      // Fresh counters make the schedule due at once, so each attempt that parses the file also
      // asks for metadata.
      int i = 0, j = 0;
      auto conf = ReadConfig(i, j);
      if (conf) {
        st.config.store(std::make_shared<const GeneralConfig>(std::move(*conf)));
        return true;
      }
      logs::kymoLogger().error("Init common config file failed and error is:{}",
                               conf.error().message());
    }
    if (!runtime::sleepFor(stop, runtime::duration(runtime::Wait::GeneralConfigRetry))) {
      return false;
    }
  }
}

// The old record stays current through failed attempts and remains so when a stop makes this
// return nullptr. The caller's counters carry over from one reload to the next.
ConfigPtr ReloadConfig(int& i, int& j, std::stop_token stop) {
  for (;;) {
    auto conf = ReadConfig(i, j);
    if (conf) {
      auto ptr = std::make_shared<const GeneralConfig>(std::move(*conf));
      state().config.store(ptr);
      return ptr;
    }
    logs::mavroLogger().error("Reload common config failed and error is:{}.",
                              conf.error().message());
    if (!runtime::sleepFor(stop, runtime::duration(runtime::Wait::GeneralConfigReloadRetry))) {
      return nullptr;
    }
  }
}

ConfigPtr GetConfig() {
  InitConfig();
  auto current = state().config.load();
  // The stored record is const and shared, so the keys go into a copy. Callers holding an earlier
  // result do not see its keys change.
  auto copy = std::make_shared<GeneralConfig>(*current);
  SelectedKeys keys = KeyState::instance().select();
  copy->AccessKey = std::move(keys.AccessKey);
  copy->SecretKey = std::move(keys.SecretKey);
  copy->AKSKToken = std::move(keys.AKSKToken);
  return copy;
}

int DefaultMetricDeltaDataTimeInSecond() {
  return state().deltaTime.load();
}

std::int64_t configClientPort() {
  return state().clientPort.load();
}
// Hands out the live atomic: a caller can change the setting, and the next load that parses the
// file overwrites it.
std::atomic<std::int64_t>& configPortNum() {
  return state().portNum;
}

void setPortSettingsForTest(std::int64_t clientPort, std::int64_t portNum) {
  state().clientPort = clientPort;
  state().portNum = portNum;
}

// Repeats the initial values declared in State; change both together. With the metadata cache
// dropped, the next due refresh fetches it again.
void resetGeneralConfigForTest() {
  auto& st = state();
  st.config.store(nullptr);
  {
    std::lock_guard lock(st.metaMutex);
    st.metaData.reset();
  }
  st.deltaTime = 60;
  st.clientPort = 0;
  st.portNum = 200;
  KeyState::instance().resetForTest();
}

}  // namespace agent::utils
