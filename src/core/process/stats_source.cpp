/*
 * Answers questions about the whole machine by passing them to the platform's statistics
 * functions, with values and errors handed back untouched. The shared object has no fields, so it
 * keeps nothing from one reading to the next.
 */
#include "core/process/stats_source.h"

namespace agent::process {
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
  // Two layers: the result carries a failure, while the optional inside lets a successful call say
  // that it has no rates.
  SysResult<std::optional<std::vector<platform::DiskIoRates>>> diskIoRates() override {
    return platform::diskIoRates();
  }
  SysResult<platform::NetCounters> netCounters() override { return platform::netCounters(); }
  SysResult<double> uptimeSeconds() override { return platform::uptimeSeconds(); }
};

}  // namespace

StatsSource& systemStatsSource() {
  static SystemStatsSource source;
  return source;
}

}  // namespace agent::process
