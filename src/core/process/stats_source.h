#pragma once
// Where the system collectors get the whole machine's readings (CPU times, memory, disks,
// network, uptime): the platform's statistics behind one interface, so a test hands a collector
// readings of its choosing (and failures) instead of the machine's. Processes are read through
// process::ProcessSource.
#include <optional>
#include <string>
#include <vector>

#include "platform/sysstats.h"

namespace agent::process {

template <typename T>
using SysResult = platform::SysResult<T>;

class StatsSource {
 public:
  virtual ~StatsSource() = default;

  virtual SysResult<platform::CpuTimes> cpuTimes() = 0;
  virtual SysResult<platform::VirtualMemory> virtualMemory() = 0;
  virtual SysResult<std::vector<platform::Partition>> partitions() = 0;
  virtual SysResult<platform::DiskUsage> diskUsage(const std::string& mountPoint) = 0;
  virtual SysResult<std::vector<platform::DiskIoCounters>> diskIoCounters() = 0;
  virtual SysResult<std::optional<std::vector<platform::DiskIoRates>>> diskIoRates() = 0;
  virtual SysResult<platform::NetCounters> netCounters() = 0;
  virtual SysResult<double> uptimeSeconds() = 0;
};

// The running machine. Safe to share between threads.
StatsSource& systemStatsSource();

}  // namespace agent::process
