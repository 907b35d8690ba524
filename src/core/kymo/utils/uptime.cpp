/*
 * Turns the platform's uptime reading into whole seconds, sending both system errors and
 * implausible values through one logged failure path.
 */
#include "core/kymo/utils/uptime.h"

#include <cmath>

#include "core/logs/loggers.h"
#include "platform/sysstats.h"

namespace agent::kymo::utils {

agent::utils::Result<std::int64_t> uptimeFromReading(
    const std::expected<double, std::string>& reading) {
  std::string error;
  if (!reading) {
    error = reading.error();
  } else if (!std::isfinite(*reading) || *reading < 0 || *reading > 9.0e15) {
    error = "implausible uptime reading " + std::to_string(*reading);
  } else {
    // The range test has to come before this cast, as converting NaN, infinity or a value too
    // large for int64 is undefined. 12.9 gives 12.
    return static_cast<std::int64_t>(std::floor(*reading));
  }
  logs::kymoLogger().error("Get uptime failed and error is: {}", error);
  return agent::utils::fail(error);
}

agent::utils::Result<std::int64_t> GetUptimeInSeconds() {
  return uptimeFromReading(platform::uptimeSeconds());
}

}  // namespace agent::kymo::utils
