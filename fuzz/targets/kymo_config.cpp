// conf_kymo.json as a person may leave it.
#include "core/kymo/config/kymo_config.h"
#include "fuzz_target.h"

FUZZ_TARGET(kymo_config) {
  (void)agent::kymo::config::parseKymoConfig(fuzzing::text(data, size));
}
