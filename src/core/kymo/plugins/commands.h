#pragma once
// One run of a plug-in of each kind, its output decoded into that kind's record. Each logs what
// it read and decoded, and how the program ended.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/kymo/model/event.h"
#include "core/kymo/model/metric.h"
#include "core/kymo/plugins/plugin_config.h"
#include "core/kymo/plugins/run.h"

namespace agent::kymo::plugins {

// How the agent's own durations are scaled (runtime::scaled in the agent).
using Scale = std::function<std::chrono::milliseconds(std::chrono::milliseconds)>;

// The period of `entry` (its Crontime in seconds) and, from it, its run's limit
// (MaxTimeoutProcNum periods; none left when that is negative), both scaled by `scale`.
std::chrono::milliseconds pluginPeriod(const EachPluginConfig& entry, const Scale& scale);
RunSettings runSettings(const EachPluginConfig& entry, std::string workDir, const Scale& scale);

// Empty when the program did not exit with status 0 (or did not run). Otherwise the decoded
// document: for the default type also when the output was empty or not valid (then without
// metrics, or with what was decoded before the fault); for the other kinds what was decoded,
// which may be an empty list.
std::optional<model::InputMetric> PluginCmd(const EachPluginConfig& entry,
                                            const RunSettings& settings, std::stop_token stop = {});
std::optional<model::KymoMetricDataArr> CustomMonitorPluginCmd(const EachPluginConfig& entry,
                                                               const RunSettings& settings,
                                                               std::stop_token stop = {});
std::optional<model::KymoEventDataArr> EventPluginCmd(const EachPluginConfig& entry,
                                                      const RunSettings& settings,
                                                      std::stop_token stop = {});

}  // namespace agent::kymo::plugins
