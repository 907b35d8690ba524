/*
 * Asks the process source for its count on each call and wraps the number in a one-metric sample,
 * keeping nothing between calls.
 */
#include "core/kymo/collectors/proc_status.h"

#include "core/logs/loggers.h"

namespace agent::kymo::collectors {

std::optional<InputMetric> ProcStatusCollector::Collect(std::int64_t collectTime) {
  auto n = source_.count();
  if (!n) {
    logs::kymoLogger().info("get process status error {}", n.error());
    return std::nullopt;
  }
  return InputMetric{
      collectTime, "process_total", {{"proc_total_count", static_cast<double>(*n), {}, {}}}};
}

}  // namespace agent::kymo::collectors
