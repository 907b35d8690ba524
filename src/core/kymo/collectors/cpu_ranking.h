#pragma once
// CPU use of every process between two snapshots of all processes taken an interval apart: the
// busiest processes over a minute cost two passes over /proc, not a waiting task per process.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace agent::kymo::collectors {

struct ProcessCpuUse {
  int pid = 0;
  std::string name;  // the short name from the snapshot
  double cpu = 0;    // percent of one processor over the interval
  std::int64_t createTimeMs = 0;
};

// Every process present in both snapshots (same PID and creation time, so a reused PID is not
// mistaken for its predecessor), busiest first; the order of equal values is not fixed.
// Processes that started or ended in between are left out, as are those whose CPU time
// decreased. Sorts both snapshots by PID.
std::vector<ProcessCpuUse> rankByCpu(std::vector<platform::ProcessStat>& before,
                                     std::vector<platform::ProcessStat>& after,
                                     double intervalSeconds);

}  // namespace agent::kymo::collectors
