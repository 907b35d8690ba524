#pragma once
// One reporting window: a row of samples per producer, reduced to a single report.
#include <vector>

#include "core/kymo/model/metric.h"

namespace agent::kymo::aggregate {

// Row i < 6 holds the samples of the i-th system collector, the next rows those of the
// monitored processes, and rows of counted command lines come last.
using WindowTable = std::vector<model::InputMetricSlice>;

// The metrics of every row's average, in row order, under the time of the first row that gave
// one (0 when none did). Rows without entries are skipped; rows whose first sample is missing
// are dropped (see AvgValue).
model::InputMetric aggregateWindow(const WindowTable& table);

}  // namespace agent::kymo::aggregate
