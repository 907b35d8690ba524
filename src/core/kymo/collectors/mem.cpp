/*
 * Turns a single memory reading into a sample, with no state kept between calls, so the first call
 * already reports and a failure does not affect the next.
 */
#include "core/kymo/collectors/mem.h"

#include "core/logs/loggers.h"

namespace agent::kymo::collectors {

std::vector<Metric> memMetrics(const platform::VirtualMemory& m) {
  return {
      {"mem_available", static_cast<double>(m.available) * BYTES_TO_GB, {}, {}},
      {"mem_usedPercent", m.usedPercent, {}, {}},
  };
}

std::optional<InputMetric> MemCollector::Collect(std::int64_t collectTime) {
  auto m = source_.virtualMemory();
  if (!m) {
    logs::kymoLogger().info("get memory status error {}", m.error());
    return std::nullopt;
  }
  return InputMetric{collectTime, "mem", memMetrics(*m)};
}

}  // namespace agent::kymo::collectors
