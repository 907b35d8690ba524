#pragma once
// One monitored process: its CPU percent over a short interval and its memory percent.
#include <optional>

#include "core/kymo/collectors/collector.h"
#include "core/utils/errors.h"

namespace agent::kymo::collectors {

// CPU seconds the process used between the two readings divided by the interval, times 100: one
// fully busy processor gives 100. Fails when the readings are of different processes (the PID
// was reused), the interval is not positive or the CPU time went backwards.
utils::Result<double> processCpuPercent(const platform::ProcessStat& before,
                                        const platform::ProcessStat& after, double intervalSeconds);

// Resident memory as a percentage of physical memory; fails when the total is 0.
utils::Result<double> processMemPercent(std::uint64_t rssBytes, std::uint64_t totalBytes);

// Type "process" with "proc_cpu" and "proc_mem", prefixed by GenerateHashID(name, PID). A call
// lasts the measuring window (one second, time-scaled).
class ProcessCollector final : public CollectorInterface {
 public:
  ProcessCollector(StatsSource& source, int pid) : source_(source), pid_(pid) {}
  std::optional<InputMetric> Collect(std::int64_t collectTime) override;

 private:
  utils::Result<double> cpuPercentOverWindow();

  StatsSource& source_;
  int pid_;
  std::optional<platform::ProcessStat> last_;  // the second reading, for the memory percent
};

}  // namespace agent::kymo::collectors
