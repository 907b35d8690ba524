#include "core/mavro/mavro_service.h"

namespace agent::mavro {

// Filled in as the service's parts land; until then it has nothing to load or start.
void MavroService::Init() {}
void MavroService::Start() {}

}  // namespace agent::mavro
