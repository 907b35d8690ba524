/*
 * Answers the collectors' questions from the running machine by handing each call to the platform
 * layer and passing its result or error on unchanged. The class holds no state and caches nothing,
 * so two calls in one tick are two separate requests. Waiting goes through the runtime's stoppable
 * sleep.
 */
#include "core/kymo/collectors/stats_source.h"

#include "core/runtime/ticker.h"

namespace agent::kymo::collectors {
namespace {

class SystemStatsSource final : public StatsSource {
 public:
  SysResult<platform::CpuTimes> cpuTimes() override { return platform::cpuTimes(); }
  SysResult<platform::VirtualMemory> virtualMemory() override { return platform::virtualMemory(); }
  SysResult<std::vector<platform::Partition>> partitions() override {
    return platform::partitions();
  }
  SysResult<platform::DiskUsage> diskUsage(const std::string& mountPoint) override {
    return platform::diskUsage(mountPoint);
  }
  SysResult<std::vector<platform::DiskIoCounters>> diskIoCounters() override {
    return platform::diskIoCounters();
  }
  SysResult<platform::NetCounters> netCounters() override { return platform::netCounters(); }
  SysResult<double> uptimeSeconds() override { return platform::uptimeSeconds(); }
  SysResult<std::size_t> processCount() override { return platform::processCount(); }
  SysResult<bool> processExists(int pid) override { return platform::processExists(pid); }
  SysResult<std::string> processName(int pid) override { return platform::processName(pid); }
  SysResult<platform::ProcessStat> processStat(int pid) override {
    return platform::processStat(pid);
  }
  SysResult<std::size_t> processCmdlines(std::vector<platform::ProcessCmdline>& out) override {
    return platform::processCmdlines(out);
  }
  // Steady time does not jump when the wall clock is set, so the difference of two calls can serve
  // as a measuring interval.
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool wait(std::stop_token stop, std::chrono::milliseconds d) override {
    return runtime::sleepFor(stop, d);
  }
};

}  // namespace

// Built on the first call; the language guarantees a single construction even when several threads
// arrive together. Callers share the one object and must not delete it.
StatsSource& systemStatsSource() {
  static SystemStatsSource source;
  return source;
}

}  // namespace agent::kymo::collectors
