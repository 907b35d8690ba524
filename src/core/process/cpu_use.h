#pragma once
// CPU use of processes between two readings: one monitored process over its sample window, every
// process over the busiest-process minute, the agent itself between two fuse checks.
#include <cstdint>
#include <string>
#include <vector>

#include "core/utils/text/errors.h"
#include "platform/processes.h"

namespace agent::process {

// CPU seconds the process used between the two readings divided by the interval, times 100: one
// fully busy processor gives 100, several give more. Fails when the readings are of different
// processes (the PID was reused), the interval is not positive or the CPU time went backwards.
utils::Result<double> cpuPercent(const platform::ProcessStat& before,
                                 const platform::ProcessStat& after, double intervalSeconds);

struct ProcessCpuUse {
  int pid = 0;
  std::string name;  // the short name from the readings
  double cpu = 0;    // cpuPercent() over the interval
  std::int64_t createTimeMs = 0;
};

// Every process present in both snapshots whose cpuPercent() can be had, busiest first; the
// order of equal values is not fixed. Processes that started or ended in between are left out.
// Sorts both snapshots by PID.
std::vector<ProcessCpuUse> rankByCpu(std::vector<platform::ProcessStat>& before,
                                     std::vector<platform::ProcessStat>& after,
                                     double intervalSeconds);

}  // namespace agent::process
