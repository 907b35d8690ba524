// What a plug-in prints, of any of the three kinds: the first byte picks the kind.
#include "core/kymo/plugins/decode.h"
#include "fuzz_target.h"

FUZZ_TARGET(plugin_output) {
  if (size == 0) return;
  const auto text = fuzzing::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)agent::kymo::plugins::decodeInputMetric(text);
      break;
    case 1:
      (void)agent::kymo::plugins::decodeMetricDataArr(text);
      break;
    default:
      (void)agent::kymo::plugins::decodeEventDataArr(text);
      break;
  }
}
