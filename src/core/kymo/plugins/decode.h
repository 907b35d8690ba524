#pragma once
// What each kind of plug-in prints, turned into the agent's records. Keys match without regard
// to letter case and unknown keys are ignored. Decoding goes through the document in text order
// and stops at the first member of the wrong type: the result then holds what was decoded before
// it (whole list entries only; an entry with a bad member is left out) and the error. Text that is
// not JSON decodes to nothing. null decodes to an empty result without error. Pure.
#include <optional>
#include <string_view>

#include "core/kymo/model/event.h"
#include "core/kymo/model/metric.h"
#include "core/utils/text/errors.h"

namespace agent::kymo::plugins {

template <typename T>
struct Decoded {
  T value{};
  std::optional<utils::Error> error;
};

// A default-type plug-in: one InputMetric, {"collect_time": ms, "data": [Metric, ...]}.
Decoded<model::InputMetric> decodeInputMetric(std::string_view text);

// A custom-monitor plug-in: a JSON array of finished data points.
Decoded<model::KymoMetricDataArr> decodeMetricDataArr(std::string_view text);

// An event plug-in: a JSON array of events.
Decoded<model::KymoEventDataArr> decodeEventDataArr(std::string_view text);

}  // namespace agent::kymo::plugins
