#pragma once
// The resource fuse: once a minute the agent measures its own CPU use and memory and ends itself
// when they stay too high, at once above a second, higher pair of thresholds, or at the third
// first-level hit within a short window. Each such exit appends one trip record; a start-up that
// finds three records of the last 12 minutes deletes the file and sleeps 20 minutes, so a daemon
// restarting a misbehaving agent does not keep the host busy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/identity/general_config.h"
#include "core/runtime/clock.h"
#include "platform/sysstats.h"

namespace agent::protect::fuse {

inline constexpr const char* RECORD_FILE = "kymoAgentCircuitBreaker";
inline constexpr int SLEEP_CHECK_COUNT = 3;
inline constexpr int EXIT_STATUS = -1;
inline constexpr int SLEEP_SECONDS = 1200;  // the start-up sleep, unscaled
inline constexpr unsigned RECORD_PERM = 0660;
// Lines longer than this are damaged records; the reader keeps no more of them.
inline constexpr std::size_t MAX_RECORD_LINE = 4096;

struct Thresholds {
  double cpuPct = 0;
  std::uint64_t memory = 0;
};
inline constexpr Thresholds DEFAULT_FIRST{10, 209715200};   // 10 %, 200 MiB
inline constexpr Thresholds DEFAULT_SECOND{30, 734003200};  // 30 %, 700 MiB

// One first-level hit.
struct State {
  double CPUPct = 0;
  std::uint64_t Memory = 0;
  std::chrono::system_clock::time_point Time;
};

// The agent's own usage: CPU time so far (user and system) and resident memory (the working set
// on Windows).
struct OwnUsage {
  double cpuSeconds = 0;
  std::uint64_t memoryBytes = 0;
};

// What the fuse reads and does outside itself; tests replace each part.
struct Environment {
  std::function<utils::ConfigPtr()> general;             // thresholds and the forced switch
  std::function<bool()> logsCollecting;                  // the log service collects files
  std::function<platform::SysResult<OwnUsage>()> usage;  // measured at each check
  std::function<void(int status)> exit;                  // returns only in tests
  std::int64_t pid = 0;                                  // written into records
};

// The environment of the running agent: its own process through the platform layer, and an
// exit that flushes the metrics logger and ends the process at once.
// `logsCollecting` is the log service's switch (wired at start-up).
Environment processEnvironment(utils::GeneralConfigStore& general,
                               std::function<bool()> logsCollecting);

class CircuitBreaker {
 public:
  // `recordPath` is the trip-record file; `clock` gives the time of hits and records, the check
  // period and the start-up sleep.
  CircuitBreaker(std::string recordPath, const runtime::Clock& clock, Environment env);
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // The check loop: one check a period, the first one period after the call. Returns only when
  // `stop` is requested.
  void Start(std::stop_token stop);

  // One check; overlapping calls run one after the other.
  void checkTheFuse();

  bool isCBEnable() const;
  Thresholds get1stThreshold() const;
  Thresholds get2ndThreshold() const;

  // The first-level hits kept now, oldest first.
  std::vector<State> states() const;

  // Start-up side, called in this order before the services exist.
  bool IsSleepNeeded() const;
  void DelFile() const;
  // Waits the start-up sleep; false when `stop` came first.
  bool Sleep(std::stop_token stop = {}) const;

  const std::string& recordPath() const { return path_; }

 private:
  void check();
  double getCPUPercent(const OwnUsage& u);
  void exec1stTrip(double cpu, std::uint64_t memory);
  void exec2ndTrip(double cpu, std::uint64_t memory, int tripType);
  void delOutdatedState(std::chrono::system_clock::time_point due);
  void appendFile(double cpu, std::uint64_t memory, int tripType) const;
  void programExit() const;

  std::string path_;
  const runtime::Clock& clock_;
  Environment env_;

  mutable std::mutex mu_;  // held for a whole check
  std::vector<State> StateList;
  // The CPU baseline of the previous measurement, on the monotonic clock; none before the first.
  std::optional<std::pair<double, std::chrono::steady_clock::time_point>> baseline_;
};

}  // namespace agent::protect::fuse
