/*
 * Turns a plug-in's configuration entry into timing values and a plug-in's output into typed
 * records. pluginPeriod and runSettings derive the period and the run limit; the three command
 * functions pass such settings to runPlugin with a callback that decodes the output into a local
 * result. A false return from runPlugin becomes nullopt, while output that is empty or fails to
 * decode is only logged and still yields a value.
 */
#include "core/kymo/plugins/commands.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/kymo/plugins/decode.h"
#include "core/logs/loggers.h"
#include "core/utils/text/json_writer.h"

namespace agent::kymo::plugins {

using std::chrono::milliseconds;
using utils::json::logSafe;

namespace {

// A year: a period (or limit) beyond it is kept there, so no configured number can overflow the
// clock's arithmetic.
constexpr std::int64_t LONGEST_MS = std::int64_t{366} * 24 * 3600 * 1000;

// Clamps while the value is still a double, before the cast to an integer could overflow. 90 gives
// 90000 ms, a negative number gives 0, and anything above 31622400 seconds gives the year's limit.
milliseconds boundedSeconds(double seconds) {
  double ms = std::clamp(seconds * 1000.0, 0.0, static_cast<double>(LONGEST_MS));
  return milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

milliseconds pluginPeriod(const EachPluginConfig& entry, const Scale& scale) {
  milliseconds period = scale(boundedSeconds(static_cast<double>(entry.Crontime)));
  // The minimum is applied after scaling, so neither a Crontime of 0 nor a scale that rounds down
  // to nothing can produce a zero period.
  return std::max(period, milliseconds(1));
}

RunSettings runSettings(const EachPluginConfig& entry, std::string workDir, const Scale& scale) {
  RunSettings s;
  s.workDir = std::move(workDir);
  // Multiplied as doubles, so large settings cannot overflow an integer. A Crontime of 60 with
  // MaxTimeoutProcNum 3 gives 180 seconds: `limit` is the scaled 180000 ms, `limitSeconds` stays
  // the unscaled 180 and is capped at the largest 32-bit integer instead of a year.
  const double seconds =
      static_cast<double>(entry.Crontime) * static_cast<double>(entry.MaxTimeoutProcNum);
  s.limit = scale(boundedSeconds(seconds));
  s.limitSeconds = static_cast<std::int64_t>(
      std::clamp(seconds, 0.0, static_cast<double>(std::numeric_limits<std::int32_t>::max())));
  return s;
}

std::optional<model::InputMetric> PluginCmd(const EachPluginConfig& entry,
                                            const RunSettings& settings, std::stop_token stop) {
  auto& log = logs::kymoLogger();
  model::InputMetric result;
  // The callback writes to `result` by reference, so the value is complete only if runPlugin has
  // finished with the callback when it returns.
  bool ok = runPlugin(Kind::Default, entry, settings, stop, [&](std::string out, int) {
    if (out.empty()) {
      log.warn("Plugin read all stdout but get empty");
      return;
    }
    auto decoded = decodeInputMetric(out);
    // Taken over before the error check, so whatever the decoder delivers along with an error is
    // what the caller gets.
    result = std::move(decoded.value);
    if (decoded.error) {
      log.error("Plugin unmarshal result error: {}", decoded.error->message());
      return;
    }
    std::string text;
    model::appendJson(text, result);
    log.debug("Plugin output is: {}", text);
  });
  if (!ok) return std::nullopt;
  return result;
}

std::optional<model::KymoMetricDataArr> CustomMonitorPluginCmd(const EachPluginConfig& entry,
                                                               const RunSettings& settings,
                                                               std::stop_token stop) {
  auto& log = logs::kymoLogger();
  model::KymoMetricDataArr result;
  bool ok = runPlugin(Kind::CustomMonitor, entry, settings, stop, [&](std::string out, int pid) {
    // Logged before decoding, so text that the decoder rejects can still be seen in the log. There
    // is no separate case for empty output here; it goes to the decoder like any other text.
    log.debug("Custom monitor plugin original output is: {}, PID: {}", logSafe(out), pid);
    auto decoded = decodeMetricDataArr(out);
    result = std::move(decoded.value);
    if (decoded.error) {
      log.error("Custom monitor plugin unmarshal error: {}, PID: {}", decoded.error->message(),
                pid);
      return;
    }
    log.debug("Custom monitor plugin unmarshal output is: {}, PID: {}", model::toJson(result), pid);
  });
  if (!ok) return std::nullopt;
  return result;
}

std::optional<model::KymoEventDataArr> EventPluginCmd(const EachPluginConfig& entry,
                                                      const RunSettings& settings,
                                                      std::stop_token stop) {
  auto& log = logs::kymoLogger();
  model::KymoEventDataArr result;
  bool ok = runPlugin(Kind::Event, entry, settings, stop, [&](std::string out, int) {
    // Printing nothing is an ordinary outcome for an event plug-in: the caller receives an empty
    // list, not nullopt.
    if (out.empty()) {
      log.warn("Event plugin read all stdout but get empty(normal event)");
      return;
    }
    auto decoded = decodeEventDataArr(out);
    result = std::move(decoded.value);
    if (decoded.error) {
      log.error("Event plugin unmarshal result error: {}", decoded.error->message());
      return;
    }
    log.debug("Event plugin output is: {}", model::toJson(result));
  });
  if (!ok) return std::nullopt;
  return result;
}

}  // namespace agent::kymo::plugins
