#pragma once
// Turning the samples of one producer within a reporting window into one report.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/kymo/model/metric.h"

namespace agent::kymo::aggregate {

class AggregatorInterface {
 public:
  virtual ~AggregatorInterface() = default;
  // One report for the row, or nothing when the row yields none.
  virtual std::optional<model::InputMetric> Aggregate(const model::InputMetricSlice& row) = 0;
};

// The average of every metric of the row's first sample over all the row's samples. The row is
// dropped (nothing returned, an error logged) when it is empty or its first sample is missing.
// A missing later sample, or a metric absent from one, counts as 0 but still divides: a row of
// six samples with one missing averages the other five over 6. Metrics that first appear after
// the first sample are dropped. The result's time is the first sample's, rounded down to the
// minute; values are rounded to two decimals.
class AvgValue final : public AggregatorInterface {
 public:
  std::optional<model::InputMetric> Aggregate(const model::InputMetricSlice& row) override;
};

// Key (prefix followed by name) of every metric of `metrics`; the last of equal keys wins.
std::unordered_map<std::string, model::Metric*> GenerateMetricNameKeyMap(
    std::vector<model::Metric>& metrics);

// `ms` cut to whole seconds, then rounded down to a whole minute, in milliseconds.
std::int64_t minuteFloorMs(std::int64_t ms);

}  // namespace agent::kymo::aggregate
