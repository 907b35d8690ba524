#pragma once
// The unit of each raw metric name. Looked up by the raw name only, never by a hashed or old
// name.
#include <string_view>
#include <unordered_map>

namespace agent::kymo::model {

// The whole table (59 entries), built on first use and then shared read-only.
const std::unordered_map<std::string_view, std::string_view>& metricUnitMap();

// The unit of `metricName`, or empty when the name is not in the table.
std::string_view metricUnit(std::string_view metricName);

}  // namespace agent::kymo::model
