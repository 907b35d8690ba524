// The plug-in list (plugins/conf.json), then what start-up makes of each entry: the corrections,
// the run period and the run's time limit.
#include <chrono>
#include <cstdlib>

#include "core/kymo/plugins/commands.h"
#include "core/kymo/plugins/plugin_config.h"
#include "fuzz_target.h"

namespace plugins = agent::kymo::plugins;

FUZZ_TARGET(plugin_list) {
  auto config = plugins::parsePluginConfig(fuzzing::text(data, size));
  if (!config) return;
  plugins::correctPluginConfig(*config);
  const plugins::Scale same = [](std::chrono::milliseconds d) { return d; };
  for (const auto& e : config->Plugins) {
    (void)plugins::describe(e);
    // Whatever the numbers, a scheduler must get a positive period and a limit that is not
    // negative, or it would spin or kill every run at once.
    if (plugins::pluginPeriod(e, same) < std::chrono::milliseconds(1)) std::abort();
    auto settings = plugins::runSettings(e, "", same);
    if (settings.limit < std::chrono::milliseconds(0) || settings.limitSeconds < 0) std::abort();
  }
}
