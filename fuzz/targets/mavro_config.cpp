// conf_mavro.json as a person may leave it. The agent also writes this file (pushed groups, in
// marshalConfig's form) and reads it back at the next reload, so every configuration it accepts
// must come back the same through that form.
#include <cstdlib>

#include "core/mavro/config/mavro_config.h"
#include "fuzz_target.h"

namespace config = agent::mavro::config;

FUZZ_TARGET(mavro_config) {
  auto parsed = config::parseMavroConfig(fuzzing::text(data, size));
  if (!parsed) return;
  auto back = config::parseMavroConfig(config::marshalConfig(*parsed));
  if (!back || back->Endpoint != parsed->Endpoint || back->Groups != parsed->Groups) std::abort();
}
