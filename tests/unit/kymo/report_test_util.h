/*
 * Builds metric samples around one fixed instant and reads results back by name, so that tests can
 * state expected averages as plain numbers.
 */
#pragma once
// Samples and lookups shared by the window and collection-loop tests.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/kymo/model/metric.h"

namespace reporttest {

using agent::kymo::model::InputMetric;
using agent::kymo::model::Metric;

inline constexpr std::int64_t T0 = 1714566896789;  // 2024-05-01T12:34:56.789Z
// T0 less the 56789 ms it lies past 12:34.
inline constexpr std::int64_t T0_MINUTE = 1714566840000;

inline InputMetric sample(std::int64_t t, std::vector<Metric> data, std::string type = "mem") {
  return InputMetric{t, std::move(type), std::move(data)};
}

// name (with prefix) -> value.
inline std::map<std::string, double> valuesOf(const InputMetric& in) {
  std::map<std::string, double> out;
  // If a prefix and name occur twice, the last value wins.
  for (const auto& m : in.Data) out[m.MetricPrefix + m.MetricName] = m.MetricValue;
  return out;
}

// Looks at the bare name only; unlike valuesOf, it ignores the prefix.
inline bool hasMetric(const InputMetric& in, const std::string& name) {
  for (const auto& m : in.Data)
    if (m.MetricName == name) return true;
  return false;
}

}  // namespace reporttest
