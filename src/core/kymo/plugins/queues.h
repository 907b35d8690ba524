#pragma once
// The queues from the plug-in runs to their senders, one per kind.
#include <memory>

#include "core/kymo/model/event.h"
#include "core/kymo/model/metric.h"
#include "core/runtime/channel.h"

namespace agent::kymo::plugins {

using PluginDataChan = runtime::Channel<std::shared_ptr<model::InputMetric>>;
using CustomMonitorDataChan = runtime::Channel<model::KymoMetricDataArr>;
using EventDataChan = runtime::Channel<model::KymoEventDataArr>;

}  // namespace agent::kymo::plugins
