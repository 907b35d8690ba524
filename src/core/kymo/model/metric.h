#pragma once
// The metric records: raw measurements as collectors and default-type plug-ins produce them, and
// data points in the metrics service's wire form. Plain records; building, naming and encoding
// live beside them in this module.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace agent::kymo::model {

// One raw measurement.
struct Metric {
  std::string MetricName;      // "metric_name"
  double MetricValue = 0;      // "metric_value"
  std::string MetricPrefix;    // "metric_prefix"; the sub-object, empty for host-wide metrics
  std::string CustomProcName;  // "custom_proc_name"; readable name of a counted command line
};

// The result of one collector run or one plug-in run.
struct InputMetric {
  std::int64_t CollectTime = 0;  // "collect_time", milliseconds since 1970-01-01T00:00:00Z
  std::string Type;              // the producer ("cpu", "mem", ...); empty for plug-in results
  std::vector<Metric> Data;      // "data", in the producer's order
};

// The samples of one producer within an aggregation window.
using InputMetricSlice = std::vector<std::shared_ptr<InputMetric>>;

struct DimensionType {
  std::string Name;   // "name"
  std::string Value;  // "value"
};

// Readable parts of a hashed metric name.
struct KymoMetricExtraInfo {
  std::string OriginMetricName;  // "origin_metric_name"
  std::string MetricPrefix;      // "metric_prefix"
  std::string MetricType;        // "metric_type"
  std::string CustomProcName;    // "custom_proc_name"
};

// The identity of a data point.
struct MetricType {
  std::string Namespace;                               // "namespace"
  std::vector<DimensionType> Dimensions;               // "dimensions"
  std::string MetricName;                              // "metric_name"
  std::optional<KymoMetricExtraInfo> MetricExtraInfo;  // "extra_info"
};

// One data point as sent.
struct KymoMetricData {
  MetricType Metric;             // "metric"
  std::int64_t TTL = 0;          // "ttl", seconds
  std::int64_t CollectTime = 0;  // "collect_time", milliseconds since 1970-01-01T00:00:00Z
  double Value = 0;              // "value"
  std::string Unit;              // "unit"
};

using KymoMetricDataArr = std::vector<KymoMetricData>;

}  // namespace agent::kymo::model
