#pragma once
// Applies the configuration texts the heartbeat pushes ("mavro_config"). A push has the form
// {"enable": bool, "conf": "<JSON text of {\"Groups\": [...]}>"}. The switch takes effect at once;
// pushed groups that differ from the current ones are written to the file and take effect at the
// next reload. Every failure is logged on mavroLogger and ends the push, keeping what was applied
// before it.
#include <string_view>

#include "core/mavro/config/mavro_config.h"

namespace agent::mavro::config {

void applyPushedConfig(std::string_view text, ConfigStore& store);

}  // namespace agent::mavro::config
