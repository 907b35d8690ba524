#pragma once
// How long the host has been up, for the rate collectors.
#include <cstdint>
#include <expected>
#include <string>

#include "core/utils/text/errors.h"

namespace agent::kymo::utils {

// Whole seconds since the host started. On failure logs "Get uptime failed and error is: ..."
// on kymoLogger and returns the error; callers that need a number then use -1.
agent::utils::Result<std::int64_t> GetUptimeInSeconds();

// The same for a given reading of the platform's uptime (seconds, or the system's error text).
agent::utils::Result<std::int64_t> uptimeFromReading(
    const std::expected<double, std::string>& reading);

}  // namespace agent::kymo::utils
