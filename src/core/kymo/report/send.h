#pragma once
// The way out for every metric, event and process-information report of the metrics service:
// signed POSTs through HTTPSend with the service name "KYMO". Only status 201 is success;
// nothing is retried or kept, a failed report is logged and dropped.
#include <string>
#include <string_view>

#include "core/kymo/config/kymo_context.h"
#include "core/kymo/model/metric.h"

namespace agent::kymo::report {

inline constexpr std::string_view METRIC_DATA_URI = "/metric-data";
inline constexpr std::string_view DETAILED_METRIC_DATA_URI = "/detailed-metric-data";
inline constexpr std::string_view EVENTS_URI = "/events";
inline constexpr std::string_view PROCESS_INFO_URI = "/process-info";

// Endpoint of the metrics configuration, "/V1.0/", ProjectId of the general configuration and
// `destURI`, joined as they are. Reads both configurations at each call.
std::string BuildURL(KymoContext& ctx, std::string_view destURI);

// Posts the points built from `input` (time to live 172800 when `aggregated`, else 3600).
// True when the endpoint answered 201.
bool SendMetricData(KymoContext& ctx, const std::string& url, const model::InputMetric& input,
                    bool aggregated);

// Posts a process-information body, built by the process-information module from its list.
// True on 201.
bool SendProcessInfo(KymoContext& ctx, const std::string& url, std::string body);

// Posts a ready JSON body. True on 201.
bool SendData(KymoContext& ctx, const std::string& url, const std::string& body);

}  // namespace agent::kymo::report
