#pragma once
// Physical memory: what is available, and how much is in use.
#include <optional>
#include <vector>

#include "core/kymo/collectors/collector.h"

namespace agent::kymo::collectors {

// "mem_available" in gigabytes and "mem_usedPercent" as the platform delivers it.
std::vector<Metric> memMetrics(const platform::VirtualMemory& m);

// Type "mem"; nothing when memory cannot be read.
class MemCollector final : public CollectorInterface {
 public:
  explicit MemCollector(StatsSource& source) : source_(source) {}
  std::optional<InputMetric> Collect(std::int64_t collectTime) override;

 private:
  StatsSource& source_;
};

}  // namespace agent::kymo::collectors
