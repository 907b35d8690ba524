#pragma once
// What every system collector offers the collection task, and the fixed list of the six that run
// on every tick.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/kymo/model/metric.h"
#include "core/process/process_source.h"
#include "core/process/stats_source.h"

namespace agent::kymo::collectors {

using process::StatsSource;
template <typename T>
using SysResult = process::SysResult<T>;

using model::InputMetric;
using model::Metric;

class CollectorInterface {
 public:
  virtual ~CollectorInterface() = default;
  // One sample stamped with `collectTime` (ms since 1970), or nothing when there is none this
  // time (a failed reading, or the first call of a collector that reports differences).
  virtual std::optional<InputMetric> Collect(std::int64_t collectTime) = 0;
};

// Seconds assumed between two network samples when the clock gives no usable interval.
using DefaultIntervalFn = std::function<double()>;

// CPUCollector, MemCollector, DiskCollector, NetCollector, LoadCollector, ProcStatusCollector,
// in that order. Keep the list for the whole run: the CPU, disk and network collectors keep
// their previous readings. `stats` and `processes` must outlive the list.
std::vector<std::unique_ptr<CollectorInterface>> collectorList(StatsSource& stats,
                                                               process::ProcessSource& processes,
                                                               DefaultIntervalFn defaultInterval);

// 2^-30: bytes to gigabytes.
inline constexpr double BYTES_TO_GB = 9.313225746154785e-10;

}  // namespace agent::kymo::collectors
