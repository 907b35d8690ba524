#pragma once
// Whole-machine CPU usage in percent between two readings of the cumulative CPU times.
#include <optional>
#include <vector>

#include "core/kymo/collectors/collector.h"
#include "core/utils/text/errors.h"

namespace agent::kymo::collectors {

// Cumulative CPU seconds of the whole machine. Guest time is already inside user time, so it is
// not part of the total.
struct CPUStates {
  double user = 0;
  double guest = 0;
  double system = 0;
  double idle = 0;
  double totalCPUTime = 0;  // user + system + idle + nice + iowait + irq + softirq + steal
};

CPUStates cpuStatesOf(const platform::CpuTimes& t);

// "cpu_usage_user", "cpu_usage_system", "cpu_usage_idle", "cpu_usage_other", "cpu_usage" from
// `last` to `cur`. Fails when no CPU time passed, or when user, guest, system or idle time went
// backwards (processors taken offline take their times with them): such a pair shows nothing.
utils::Result<std::vector<Metric>> cpuUsage(const CPUStates& last, const CPUStates& cur);

// Type "cpu". The first call stores the reading and yields nothing; a failed reading keeps the
// stored one; a pair that shows nothing is logged and the new reading becomes the baseline.
class CPUCollector final : public CollectorInterface {
 public:
  explicit CPUCollector(StatsSource& source) : source_(source) {}
  std::optional<InputMetric> Collect(std::int64_t collectTime) override;

 private:
  StatsSource& source_;
  std::optional<CPUStates> LastStates;
};

}  // namespace agent::kymo::collectors
