#pragma once
// The metric records: raw measurements as collectors and plug-ins produce them, and the data
// points the metrics service takes. The writers below give their exact wire form (compact, keys
// in declaration order, empty optional members left out) and append to a caller-owned buffer so
// a sender can reuse one. Every member has an initializer so designated initializers may name
// only the members they set.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/utils/text/json_writer.h"

namespace agent::kymo::model {

// One raw measurement.
struct Metric {
  std::string MetricName{};      // "metric_name"
  double MetricValue = 0;        // "metric_value"
  std::string MetricPrefix{};    // "metric_prefix", left out when empty; the sub-object
  std::string CustomProcName{};  // "custom_proc_name", left out when empty
};

// The result of one collector run or one plug-in run.
struct InputMetric {
  std::int64_t CollectTime = 0;  // "collect_time", ms since 1970-01-01T00:00:00Z
  std::string Type{};            // the producer ("cpu", "disk", ...); never serialised
  std::vector<Metric> Data{};    // "data", in the producer's order
};

// The samples of one producer within an aggregation window; an empty entry is a tick on which
// the producer had nothing.
using InputMetricSlice = std::vector<std::optional<InputMetric>>;

struct DimensionType {
  std::string Name{};   // "name"
  std::string Value{};  // "value"
};

// The readable parts of a hashed name.
struct KymoMetricExtraInfo {
  std::string OriginMetricName{};  // "origin_metric_name", always written
  std::string MetricPrefix{};      // "metric_prefix", left out when empty
  std::string MetricType{};        // "metric_type", left out when empty
  std::string CustomProcName{};    // "custom_proc_name", left out when empty
};

// The identity of a data point.
struct MetricType {
  std::string Namespace{};                               // "namespace"
  std::vector<DimensionType> Dimensions{};               // "dimensions"
  std::string MetricName{};                              // "metric_name"
  std::optional<KymoMetricExtraInfo> MetricExtraInfo{};  // "extra_info", left out when absent
};

// One data point as sent.
struct KymoMetricData {
  MetricType Metric{};           // "metric"
  std::int64_t TTL = 0;          // "ttl", seconds
  std::int64_t CollectTime = 0;  // "collect_time", ms since 1970-01-01T00:00:00Z
  double Value = 0;              // "value"
  std::string Unit{};            // "unit"
};

using KymoMetricDataArr = std::vector<KymoMetricData>;

// Writers into a streaming JSON writer, for embedding in a larger document.
void write(utils::json::Writer& w, const Metric& m);
void write(utils::json::Writer& w, const InputMetric& in);
void write(utils::json::Writer& w, const KymoMetricData& p);
// An empty list is written as null: that is the body a report without metrics carries.
void write(utils::json::Writer& w, const KymoMetricDataArr& arr);

// Append the document to `out` (which is not cleared).
void appendJson(std::string& out, const InputMetric& in);
void appendJson(std::string& out, const KymoMetricDataArr& arr);

// The document as a new string.
std::string toJson(const KymoMetricDataArr& arr);

}  // namespace agent::kymo::model
