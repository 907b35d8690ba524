#pragma once
// Turns raw metrics into the data points the metrics service takes: namespace, instance
// dimension, time to live, two-decimal value, unit and wire name, plus a point under the old
// flat name for metrics that had one.
#include <string_view>

#include "core/identity/general_config.h"
#include "core/kymo/model/metric.h"

namespace agent::kymo::model {

inline constexpr std::string_view NAMESPACE_DARV = "SERVICE.DARV";
inline constexpr std::string_view NAMESPACE_DEFAULT = "AGT.ZOLK";
inline constexpr std::int64_t AGGREGATED_TTL = 172800;  // aggregated and plug-in data
inline constexpr std::int64_t DETAIL_TTL = 3600;        // single detail samples

// "SERVICE.DARV" for a bare-metal server (DarvFlag, or ExternalService exactly "SERVICE.DARV"),
// else "AGT.ZOLK".
std::string_view metricNamespace(const utils::GeneralConfig& config);

// One or two points per raw metric, in input order, each old-name point right after its new
// point; empty for an input without metrics. Uses InstanceId, DarvFlag and ExternalService of
// `config`. Cannot fail.
KymoMetricDataArr BuildKymoMetricData(const InputMetric& input, bool aggregated,
                                      const utils::GeneralConfig& config);

// Appends to `list` the point under the old flat name of `raw`, a copy of `point` (the point
// just built for `raw`), when `raw` had an old name different from its own.
void setOldMetricData(KymoMetricDataArr& list, const KymoMetricData& point, const Metric& raw);

}  // namespace agent::kymo::model
