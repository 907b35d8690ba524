/*
 * Averages a row of samples metric by metric into one sample, stamped with the start of its
 * minute. The first sample is the template: the result copies its fields and metrics, then each
 * value is replaced by the sum over the row for the same prefix and name, divided by the row
 * length and passed through Limit2Decimal.
 */
#include "core/kymo/aggregate/avg_value.h"

#include "core/logs/loggers.h"
#include "core/utils/text/strings.h"

namespace agent::kymo::aggregate {
namespace {

std::string keyOf(const model::Metric& m) {
  return m.MetricPrefix + m.MetricName;
}

}  // namespace

// The pointers refer into metrics and dangle once it reallocates or is destroyed; for a repeated
// key the last metric wins.
std::unordered_map<std::string, model::Metric*> GenerateMetricNameKeyMap(
    std::vector<model::Metric>& metrics) {
  std::unordered_map<std::string, model::Metric*> out;
  out.reserve(metrics.size());
  for (auto& m : metrics) out[keyOf(m)] = &m;
  return out;
}

std::int64_t minuteFloorMs(std::int64_t ms) {
  constexpr std::int64_t MINUTE_S = 60;
  // Division truncates toward zero, hence the corrections below: 119999 gives 60000, and -1 gives
  // -60000.
  std::int64_t seconds = ms / 1000;
  if (ms < 0 && ms % 1000 != 0) --seconds;  // floor, also before 1970
  std::int64_t minutes = seconds / MINUTE_S;
  if (seconds < 0 && seconds % MINUTE_S != 0) --minutes;
  return minutes * MINUTE_S * 1000;
}

std::optional<model::InputMetric> AvgValue::Aggregate(const model::InputMetricSlice& row) {
  auto& log = logs::kymoLogger();
  if (row.empty()) {
    log.error("Input slice is nil or empty");
    return std::nullopt;
  }
  if (!row.front()) {
    log.error("Metric in slice is nil");
    return std::nullopt;
  }
  model::InputMetric result = *row.front();
  result.CollectTime = minuteFloorMs(result.CollectTime);

  std::unordered_map<std::string, double> sums;
  sums.reserve(result.Data.size());
  for (const auto& sample : row) {
    if (!sample) continue;
    // Metrics absent from the first sample are summed here but do not reach the result.
    for (const auto& m : sample->Data) sums[keyOf(m)] += m.MetricValue;
  }
  const auto n = static_cast<double>(row.size());
  auto byKey = GenerateMetricNameKeyMap(result.Data);
  for (auto& [key, metric] : byKey) {
    metric->MetricValue = utils::Limit2Decimal(sums[key] / n);
  }
  // Keys written twice in the first sample: the map holds only the last, so give the others the
  // same average rather than leaving them at the first sample's value.
  if (byKey.size() != result.Data.size()) {
    for (auto& m : result.Data) m.MetricValue = byKey[keyOf(m)]->MetricValue;
  }
  return result;
}

}  // namespace agent::kymo::aggregate
