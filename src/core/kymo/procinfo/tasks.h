#pragma once
// The process-information tasks: every 300 seconds the busiest processes go on the queue, and
// the sender posts each list taken from it (top processes and ended monitored processes alike).
#include <chrono>
#include <functional>
#include <stop_token>

#include "core/kymo/config/kymo_context.h"
#include "core/kymo/model/process_info.h"
#include "core/kymo/procinfo/top5.h"
#include "core/process/process_source.h"
#include "core/runtime/channel.h"

namespace agent::kymo::procinfo {

using ProcessInfoChan = runtime::Channel<model::ChProcessList>;

// One pass of the top-process task: measures (about a minute) and queues the list, also when it
// is empty; waits while the queue is full. False when `stop` came first.
bool topProcessTick(std::stop_token stop, process::ProcessSource& processes,
                    const runtime::Clock& clock, std::chrono::milliseconds measure,
                    ProcessInfoChan& chProcessInfo);

// Ticks every 300 seconds until `stop`. Does not look at Enable.
void StartProcessInfoCollectTask(KymoContext& ctx, std::stop_token stop,
                                 ProcessInfoChan& chProcessInfo);

// Posts every list taken from the queue to "/process-info" with `send` until `stop` or the
// queue is closed.
void SendProcessInfoTask(std::stop_token stop, ProcessInfoChan& chProcessInfo,
                         const std::function<void(const model::ChProcessList&)>& send);

// The same, posting with SendProcessInfo.
void SendProcessInfoTask(KymoContext& ctx, std::stop_token stop, ProcessInfoChan& chProcessInfo);

}  // namespace agent::kymo::procinfo
