#include "core/assistant/assistant.h"

namespace agent::assistant {

// Filled in as the service's parts land; until then it has nothing to load or start.
void Assistant::Init() {}
void Assistant::Start() {}

}  // namespace agent::assistant
