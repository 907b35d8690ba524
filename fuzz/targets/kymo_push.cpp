// The metrics configuration pushed by the heartbeat ("kymo_config"), applied as the metrics
// service applies it: to a store loaded from a scratch conf_kymo.json, with a fixed answer to
// "does this process exist" (even pids do, odd ones do not, negative ones cannot be judged).
#include <cstdlib>

#include "core/kymo/config/config_push.h"
#include "core/kymo/config/kymo_config.h"
#include "core/runtime/channel.h"
#include "fuzz_target.h"

namespace config = agent::kymo::config;

namespace {

constexpr const char* kFile =
    R"({"Endpoint":"https://m","EnablePlugin":true,"enable_processes":[{"name":"a","pid":2}],)"
    R"("specified_procs":["java"]})";

agent::utils::Result<bool> exists(std::int32_t pid) {
  if (pid < 0) return agent::utils::fail("cannot tell");
  return pid % 2 == 0;
}

}  // namespace

FUZZ_TARGET(kymo_push) {
  // A push never writes the file, so it is written once.
  static const fuzzing::ScratchDir dir("kymo_push");
  static const bool written = (dir.write(config::KYMO_CONFIG_FILE, kFile), true);
  (void)written;

  config::ConfigStore store(dir.path());
  const auto before = store.init();
  agent::runtime::Channel<agent::kymo::model::ChProcessList> ended(1);
  config::applyPushedConfig(fuzzing::text(data, size), store, ended, exists);

  // A push touches only its three members.
  const auto after = store.current();
  if (after->Endpoint != before->Endpoint || after->EnablePlugin != before->EnablePlugin ||
      after->ExternalService != before->ExternalService) {
    std::abort();
  }
  // Only processes that exist are kept; those reported ended do not.
  for (const auto& p : after->EnableProcessList) {
    if (p.Pid < 0 || p.Pid % 2 != 0) std::abort();
  }
  if (auto list = ended.try_recv()) {
    for (const auto& info : *list) {
      if (info->Status || info->Pid < 0 || info->Pid % 2 == 0) std::abort();
    }
  }
}
