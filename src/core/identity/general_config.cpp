/*
 * Turns conf.json into a GeneralConfig record and completes it from the instance metadata service.
 * ReadConfig is one pass: it parses the text, stores the ports, then lets updateConfigUsingMeta
 * fetch identity and temporary keys on a thinning schedule and fill gaps from the previous record.
 * InitConfig and ReloadConfig run that pass through file_, which holds the current record, while
 * keys_ holds both key pairs. GetConfig joins the two in a fresh copy.
 */
#include "core/identity/general_config.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/logs/loggers.h"
#include "core/utils/text/json.h"
#include "platform/files.h"

namespace agent::utils {
namespace {

// Loads from one metadata refresh to the next, indexed by the schedule's i; the leading 0 makes
// the very first load due, and the last entry repeats for good.
constexpr int WAIT_TIME_ARR[] = {0, 1, 1, 2, 3, 5, 8, 10};
constexpr int WAIT_TIME_LAST = static_cast<int>(std::size(WAIT_TIME_ARR)) - 1;

}  // namespace

// Metadata is fetched until one fetch succeeds, then served from metaData_ without another
// request. A failed fetch leaves conf as it was, and the next due load tries again.
void GeneralConfigStore::updateBasicInfo(GeneralConfig& conf) {
  std::shared_ptr<const MetaData> meta;
  {
    // Held during the request, so a concurrent caller waits and can reuse the result; the shared
    // pointer taken below lets the rest run unlocked.
    std::lock_guard lock(metaMutex_);
    if (!metaData_) {
      logs::kymoLogger().info("Try to get metadata from openstack");
      auto fetched = getConfFromOpenstack(http_, conf.MetadataEndpoint);
      if (!fetched) {
        logs::kymoLogger().error("Can not load openstack meta data, err is {}",
                                 fetched.error().message());
        return;
      }
      metaData_ = std::make_shared<const MetaData>(std::move(*fetched));
    }
    meta = metaData_;
  }
  if (conf.ProjectId != meta->ProjectId || conf.InstanceId != meta->InstanceId) {
    logs::kymoLogger().warn(
        "The projectId or instanceId of conf.json is not consistent with metadata, use metadata. "
        "In conf.json, projectId is [{}], instanceId is [{}]. MetaData is {}",
        conf.ProjectId, conf.InstanceId, toString(*meta));
    conf.ProjectId = meta->ProjectId;
    conf.InstanceId = meta->InstanceId;
  }
  if (meta->ExternalService != EXTERNAL_SERVICE_ZOLK) conf.ExternalService = meta->ExternalService;
  if (!meta->AppTask.empty()) conf.AppTask = meta->AppTask;
}

void GeneralConfigStore::updateAKSK(const GeneralConfig& conf) {
  // The file's keys go in before the fetch, since KeyState needs them for its choice of source
  // whether or not the fetch succeeds.
  keys_.setConf(conf.AccessKey, conf.SecretKey);
  auto r = getAKSKFromOpenStack(http_, keys_, conf.MetadataEndpoint, clock_.now());
  if (!r) {
    logs::kymoLogger().warn("Failed to get aksk data from openstack, {}", r.error().message());
  } else {
    logs::kymoLogger().debug("Update ak/sk successfully");
  }
}

void GeneralConfigStore::updateConfigUsingMeta(int& i, int& j, GeneralConfig& conf) {
  auto api = keys_.api();
  // Once temporary keys exist, every load checks them, not just the due ones; a request goes out
  // only if isNeedFreshAKSK asks for it.
  if (!api.access.empty() && !api.secret.empty()) {
    logs::kymoLogger().info("Start to get ak/sk to update config");
    updateAKSK(conf);
  }
  if (refreshScheduleStep(i, j)) {
    logs::kymoLogger().info("Start to get meta data and ak/sk to update config");
    updateBasicInfo(conf);
    updateAKSK(conf);
  }
  // Runs after the metadata step so that fresh values win over old ones. For example, load 4 is
  // not due, so an InstanceId missing from the file then comes from the record of load 3.
  if (auto prev = file_.current()) {
    if (conf.ProjectId.empty()) conf.ProjectId = prev->ProjectId;
    if (conf.InstanceId.empty()) conf.InstanceId = prev->InstanceId;
    if (conf.ExternalService.empty()) conf.ExternalService = prev->ExternalService;
  }
}

// i selects the wait and j counts loads since the last due one. From (0,0), load 1 is due and
// leaves (1,1), load 2 leaves (2,1) and load 3 leaves (3,1); load 4 compares 2 with 1, is not due
// and leaves (3,2), so load 5 is due. The caller must start i within WAIT_TIME_ARR.
bool refreshScheduleStep(int& i, int& j) {
  bool due = WAIT_TIME_ARR[i] == j;
  if (due) {
    j = 0;
    if (i < WAIT_TIME_LAST) ++i;
  }
  ++j;
  return due;
}

Result<GeneralConfig> parseGeneralConfig(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  GeneralConfig c;
  if (doc->is_null()) return c;
  if (!doc->is_object()) return fail("conf.json is not a JSON object");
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
  auto i1 = json::getInt(d, "ClientPort");
  auto i2 = json::getInt(d, "PortNum");
  auto b1 = json::getBool(d, "DarvFlag");
  auto b2 = json::getBool(d, "DetailMonitorEnable");
  auto b3 = json::getBool(d, "mavro_circuit_breaker_enable");
  auto n1 = json::getNumber(d, "cpu_first_pct_threshold");
  auto n2 = json::getNumber(d, "cpu_second_pct_threshold");
  auto u1 = json::getUint(d, "memory_first_threshold");
  auto u2 = json::getUint(d, "memory_second_threshold");
  // error() may be read only on a failed result, hence the null placeholders. The first failure in
  // this order is reported, so a bad ClientPort hides a bad DarvFlag.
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
  // The request paths begin with a slash and are appended directly, so trailing ones must go.
  while (c.MetadataEndpoint.size() > 1 && c.MetadataEndpoint.back() == '/')
    c.MetadataEndpoint.pop_back();
  return c;
}

GeneralConfigStore::GeneralConfigStore(std::string agentDir, HttpClient& http,
                                       const runtime::Clock& clock)
    : agentDir_(std::move(agentDir)),
      http_(http),
      clock_(clock),
      file_(clock, {.initRetry = runtime::Wait::GeneralConfigRetry,
                    .reloadRetry = runtime::Wait::GeneralConfigReloadRetry,
                    .onInitFailure =
                        [](const Error& e) {
                          logs::kymoLogger().error("Init common config file failed and error is:{}",
                                                   e.message());
                        },
                    .onReloadFailure =
                        [](const Error& e) {
                          logs::mavroLogger().error("Reload common config failed and error is:{}.",
                                                    e.message());
                        }}) {}

// A missing or unparsable file returns before the counters move, so a failed attempt uses up no
// step of the refresh schedule. Metadata failures are only logged and do not fail the read.
Result<GeneralConfig> GeneralConfigStore::ReadConfig(int& i, int& j) {
  std::string path = agentDir_ + "/conf.json";
  std::ifstream in(platform::fsPath(path), std::ios::binary);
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
  // Stored before the metadata requests, so portSettings() already gives this file's ports while
  // they run.
  clientPort_ = conf.ClientPort;
  portNum_ = conf.PortNum;
  logs::kymoLogger().info("Successfully loaded general configuration file");
  updateConfigUsingMeta(i, j, conf);
  if (conf.DetailMonitorEnable) {
    deltaTime_ = 10;
    logs::kymoLogger().info("DetailMonitorEnable is true, set delta time to {} s.", 10);
  }
  return conf;
}

bool GeneralConfigStore::InitConfig(std::stop_token stop) {
  return file_.init(stop, [this] {
    // Each attempt starts at (0,0), so the initial load counts as due for a metadata refresh.
    int i = 0, j = 0;
    return ReadConfig(i, j);
  }) != nullptr;
}

ConfigPtr GeneralConfigStore::ReloadConfig(int& i, int& j, std::stop_token stop) {
  // Taken first because a successful reload replaces current(); the comparison below is by
  // pointer, so a file with unchanged contents still counts as reloaded.
  auto before = file_.current();
  auto after = file_.reload(stop, [&] { return ReadConfig(i, j); });
  // Stopped before a read succeeded: the record in force stays and the caller is told.
  return after == before ? nullptr : after;
}

ConfigPtr GeneralConfigStore::GetConfig() {
  // The default stop token can never be triggered, so this blocks until a record exists and the
  // dereference below is valid.
  InitConfig();
  auto copy = std::make_shared<GeneralConfig>(*file_.current());
  SelectedKeys keys = keys_.select();
  copy->AccessKey = std::move(keys.AccessKey);
  copy->SecretKey = std::move(keys.SecretKey);
  copy->AKSKToken = std::move(keys.AKSKToken);
  return copy;
}

}  // namespace agent::utils
