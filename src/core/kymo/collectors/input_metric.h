#pragma once
// The raw samples a collector hands to the collection task: one InputMetric per call, holding
// the Metric values in the collector's order. These are the records of the metric model; they
// live here until the model module owns them, and keep its member names so moving them is a
// change of include.
#include <cstdint>
#include <string>
#include <vector>

namespace agent::kymo::collectors {

struct Metric {
  std::string MetricName;
  double MetricValue = 0;
  std::string MetricPrefix;    // the sub-object (mount point, process hash); empty host-wide
  std::string CustomProcName;  // readable name of a counted command line
};

struct InputMetric {
  std::int64_t CollectTime = 0;  // milliseconds since 1970-01-01T00:00:00Z
  std::string Type;              // the producer: "cpu", "mem", "disk", ...
  std::vector<Metric> Data;
};

}  // namespace agent::kymo::collectors
