#pragma once
// The load collector has nothing to report: Windows has no load average, and the report keeps
// one shape on every platform.
#include "core/kymo/collectors/collector.h"

namespace agent::kymo::collectors {

// Type "load", always an empty sample.
class LoadCollector final : public CollectorInterface {
 public:
  std::optional<InputMetric> Collect(std::int64_t collectTime) override {
    return InputMetric{collectTime, "load", {}};
  }
};

}  // namespace agent::kymo::collectors
