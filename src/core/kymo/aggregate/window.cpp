/*
 * Runs each non-empty row of the table through the aggregators and moves the metrics they yield
 * into one combined report, so the order of rows decides the order of metrics.
 */
#include "core/kymo/aggregate/window.h"

#include <iterator>

#include "core/kymo/aggregate/avg_value.h"

namespace agent::kymo::aggregate {

model::InputMetric aggregateWindow(const WindowTable& table) {
  model::InputMetric all;
  AvgValue avg;
  AggregatorInterface* aggregators[] = {&avg};
  for (const auto& row : table) {
    if (row.empty()) continue;
    for (auto* aggregator : aggregators) {
      auto result = aggregator->Aggregate(row);
      if (!result) continue;
      all.Data.insert(all.Data.end(), std::make_move_iterator(result->Data.begin()),
                      std::make_move_iterator(result->Data.end()));
      // 0 means not set yet: a later row's time no longer changes it.
      if (all.CollectTime == 0) all.CollectTime = result->CollectTime;
    }
  }
  return all;
}

}  // namespace agent::kymo::aggregate
