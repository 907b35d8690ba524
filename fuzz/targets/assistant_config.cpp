// conf_assistant.json as a person may leave it.
#include "core/assistant/config/assistant_config.h"
#include "fuzz_target.h"

FUZZ_TARGET(assistant_config) {
  (void)agent::assistant::config::parseAssistantConfig(fuzzing::text(data, size));
}
