#pragma once
// One run of a plug-in program: started directly (no shell, no arguments) in the agent's
// directory with the agent's environment, standard output captured up to a cap, standard error
// discarded, and killed with its process group when it outlives its time limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/kymo/plugins/plugin_config.h"

namespace agent::kymo::plugins {

enum class Kind { Default, CustomMonitor, Event };

// Standard output beyond this is read and dropped, so runs in flight cannot together take the
// agent near its own memory fuse; a document that large is not a plug-in's answer anyway.
inline constexpr std::size_t MAX_OUTPUT_BYTES = std::size_t{1} << 20;

struct RunSettings {
  std::string workDir;  // the agent's directory; empty: the agent's own working directory
  std::chrono::milliseconds limit{0};  // the run's time limit, as waited
  std::int64_t limitSeconds = 0;       // the same before scaling, as logged
  std::size_t maxOutputBytes = MAX_OUTPUT_BYTES;
};

// Runs `entry` once, logging each step with the messages of `kind`. When the program ends by
// itself (whatever its exit status), `onOutput(stdout, pid)` is called before its end is logged.
// True when it exited with status 0. False when the path does not exist, it cannot be started,
// it failed, or it outlived `settings.limit` (then it is killed and its output dropped). A stop
// request kills the program too. Nothing is left behind as a zombie.
bool runPlugin(Kind kind, const EachPluginConfig& entry, const RunSettings& settings,
               std::stop_token stop, const std::function<void(std::string, int)>& onOutput);

}  // namespace agent::kymo::plugins
