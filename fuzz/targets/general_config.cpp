// conf.json as a person may leave it: any bytes, any member types.
#include "core/identity/general_config.h"
#include "fuzz_target.h"

FUZZ_TARGET(general_config) {
  (void)agent::utils::parseGeneralConfig(fuzzing::text(data, size));
}
