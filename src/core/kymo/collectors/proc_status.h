#pragma once
// How many processes are alive.
#include "core/kymo/collectors/collector.h"

namespace agent::kymo::collectors {

// Type "process_total" with "proc_total_count"; nothing when the list cannot be read.
class ProcStatusCollector final : public CollectorInterface {
 public:
  explicit ProcStatusCollector(process::ProcessSource& source) : source_(source) {}
  std::optional<InputMetric> Collect(std::int64_t collectTime) override;

 private:
  process::ProcessSource& source_;
};

}  // namespace agent::kymo::collectors
