#include "core/kymo/kymo_service.h"

namespace agent::kymo {

// Filled in as the service's parts land; until then it has nothing to load or start.
void KymoService::Init() {}
void KymoService::Start() {}

}  // namespace agent::kymo
