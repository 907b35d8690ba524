#pragma once
// Applies the configuration texts the heartbeat pushes ("kymo_config"). A push has the form
// {"enable": bool, "enable_processes": "<JSON list of {name, pid}>", "specified_procs": [strings]}
// and is applied member by member in that order; the first member that cannot be read ends the
// push, keeping what was applied before it. Nothing of a push is written to the file.
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/kymo/config/kymo_config.h"
#include "core/kymo/model/process_info.h"
#include "core/runtime/channel.h"
#include "core/utils/text/errors.h"

namespace agent::kymo::config {

// Whether a process with `pid` exists now; an error when the system cannot tell.
using ProcessProbe = std::function<agent::utils::Result<bool>(std::int32_t pid)>;

// Applies one pushed text to `store`. Of the pushed process list only the processes that still
// exist are kept; those that have ended are put on `chProcessInfo` as one list of records with
// Status false (waiting while the queue is full), those the probe cannot judge are dropped.
// Every failure is logged on kymoLogger.
void applyPushedConfig(std::string_view text, ConfigStore& store,
                       runtime::Channel<model::ChProcessList>& chProcessInfo,
                       const ProcessProbe& processExists);

}  // namespace agent::kymo::config
