#pragma once
// Where the collectors get their readings: the platform's statistics behind one interface, so a
// test hands a collector readings of its choosing (and failures) instead of the machine's.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "platform/sysstats.h"

namespace agent::kymo::collectors {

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
  virtual SysResult<platform::NetCounters> netCounters() = 0;
  virtual SysResult<double> uptimeSeconds() = 0;
  virtual SysResult<std::size_t> processCount() = 0;
  virtual SysResult<bool> processExists(int pid) = 0;
  virtual SysResult<std::string> processName(int pid) = 0;
  virtual SysResult<platform::ProcessStat> processStat(int pid) = 0;
  virtual SysResult<std::size_t> processCmdlines(std::vector<platform::ProcessCmdline>& out) = 0;

  // A monotonic clock and a wait on it, for measurements over an interval. The wait returns
  // false, early, when `stop` is requested.
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual bool wait(std::stop_token stop, std::chrono::milliseconds d) = 0;
};

// The running machine. Safe to share between threads.
StatsSource& systemStatsSource();

}  // namespace agent::kymo::collectors
