#pragma once
// The senders of plug-in results, each forever on its queue: default-type reports become data
// points posted to "/metric-data"; custom-monitor lists go to "/metric-data" and events to
// "/events", re-encoded as read. The posting itself is handed in, so these loops stay apart from
// the network.
#include <functional>
#include <stop_token>
#include <string>

#include "core/kymo/model/metric.h"
#include "core/kymo/plugins/queues.h"

namespace agent::kymo::plugins {

// Each returns once `stop` is requested or its queue is closed.
void sendPluginLoop(std::stop_token stop, PluginDataChan& in,
                    const std::function<void(const model::InputMetric&)>& sendMetricData);
void sendCustomMonitorPluginLoop(std::stop_token stop, CustomMonitorDataChan& in,
                                 const std::function<void(const std::string& body)>& sendData);
void sendEventPluginLoop(std::stop_token stop, EventDataChan& in,
                         const std::function<void(const std::string& body)>& sendData);

}  // namespace agent::kymo::plugins
