#pragma once
// The general configuration "conf.json": identity, keys, ports, fuse thresholds, a few switches.
// The current record is an immutable snapshot replaced as a whole by each (re)load, so a reader
// never sees half of a reload; GetConfig hands out a copy with the selected keys applied.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/identity/config_file.h"
#include "core/identity/key_state.h"
#include "core/identity/metadata.h"
#include "core/runtime/clock.h"
#include "core/utils/net/http_client.h"
#include "core/utils/text/errors.h"

namespace agent::utils {

inline constexpr const char* DEFAULT_METADATA_ENDPOINT = "http://169.254.169.254";

struct GeneralConfig {
  std::string InstanceId;
  std::string ProjectId;
  std::string AppTask;
  std::string AccessKey;
  std::string SecretKey;
  std::int64_t ClientPort = 0;
  std::int64_t PortNum = 0;
  std::string AKSKToken;
  std::string RegionId;
  std::string ExternalService;
  bool DarvFlag = false;
  bool DetailMonitorEnable = false;
  bool MAVROCircuitBreakerEnable = false;  // "mavro_circuit_breaker_enable"
  double CPU1stPctThreshold = 0;           // "cpu_first_pct_threshold"
  std::uint64_t Memory1stThreshold = 0;    // "memory_first_threshold"
  double CPU2ndPctThreshold = 0;           // "cpu_second_pct_threshold"
  std::uint64_t Memory2ndThreshold = 0;    // "memory_second_threshold"
  // Base URL of the instance metadata service; tests and demos point it at a local simulator.
  std::string MetadataEndpoint = DEFAULT_METADATA_ENDPOINT;
};

using ConfigPtr = std::shared_ptr<const GeneralConfig>;

// Decodes the text of conf.json (keys without regard to case; a member of the wrong type is an
// error). Pure: no logging, no metadata.
Result<GeneralConfig> parseGeneralConfig(std::string_view text);

// Advances the metadata refresh schedule by one load and tells whether this load refreshes:
// with counters starting at 0, loads 1, 2, 3, 5, 8, 13, 21, 31 and then every 10th do.
bool refreshScheduleStep(int& i, int& j);

// conf.json of one agent directory, completed from the metadata service, with the key state
// that decides which keys sign requests.
class GeneralConfigStore {
 public:
  // `agentDir` holds conf.json; `http` reaches the metadata service.
  GeneralConfigStore(std::string agentDir, HttpClient& http,
                     const runtime::Clock& clock = runtime::systemClock());
  GeneralConfigStore(const GeneralConfigStore&) = delete;
  GeneralConfigStore& operator=(const GeneralConfigStore&) = delete;

  // Loads conf.json if it is not loaded yet, retrying every 5 seconds until it is: true then.
  // False only when `stop` was requested first; nothing is loaded then.
  bool InitConfig(std::stop_token stop = {});

  // The current configuration with the selected key source applied (AccessKey, SecretKey,
  // AKSKToken). Loads it first if needed.
  ConfigPtr GetConfig();

  // One attempt to read and complete the file, with the caller's refresh counters. Bytes that
  // are not UTF-8 read as U+FFFD, with one warning naming the file.
  Result<GeneralConfig> ReadConfig(int& i, int& j);

  // Reads the file again, retrying every 10 seconds until it succeeds, and makes it current.
  // Null when `stop` was requested before a read succeeded; the current record stays then.
  ConfigPtr ReloadConfig(int& i, int& j, std::stop_token stop = {});

  // 60, or 10 once any read has seen DetailMonitorEnable true (never set back).
  int DefaultMetricDeltaDataTimeInSecond() const { return deltaTime_.load(); }

  // The port settings of the last read, for the HTTP client.
  PortSettings portSettings() const { return {clientPort_.load(), portNum_.load()}; }

  KeyState& keys() { return keys_; }
  HttpClient& http() { return http_; }
  // The clock of its retry waits, also the time requests are signed with and keys renewed by.
  const runtime::Clock& clock() const { return clock_; }

 private:
  void updateBasicInfo(GeneralConfig& conf);
  void updateAKSK(const GeneralConfig& conf);
  void updateConfigUsingMeta(int& i, int& j, GeneralConfig& conf);

  std::string agentDir_;
  HttpClient& http_;
  const runtime::Clock& clock_;
  KeyState keys_;
  ConfigFile<GeneralConfig> file_;
  std::mutex metaMutex_;
  std::shared_ptr<const MetaData> metaData_;  // set once, at the first successful fetch
  std::atomic<int> deltaTime_{60};
  std::atomic<std::int64_t> clientPort_{0};
  std::atomic<std::int64_t> portNum_{200};
};

}  // namespace agent::utils
