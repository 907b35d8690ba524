#pragma once
// Decoders of the configuration's lists, shared by the file reader and the push handler.
#include <string>
#include <vector>

#include "core/kymo/config/kymo_config.h"
#include "core/utils/text/json.h"

namespace agent::kymo::config {

// A JSON list of {"name": string, "pid": 32-bit integer} (keys without regard to case, missing
// members left at their defaults). null is an empty list; anything else is an error.
agent::utils::Result<std::vector<HbProcess>> decodeProcessList(const agent::utils::json::Json& v);

// A JSON list of strings. null is an empty list; anything else is an error.
agent::utils::Result<std::vector<std::string>> decodeStringList(const agent::utils::json::Json& v);

}  // namespace agent::kymo::config
