/*
 * Runs the two ends of the process-information queue. The collecting task measures on each tick
 * and puts the list on the channel, and the sending task takes lists off and posts them. Both end
 * when stop is requested, the collecting one as soon as a pass returns false.
 */
#include "core/kymo/procinfo/tasks.h"

#include "core/kymo/procinfo/process_info_db.h"
#include "core/kymo/report/send.h"
#include "core/logs/loggers.h"
#include "core/runtime/ticker.h"

namespace agent::kymo::procinfo {

bool topProcessTick(std::stop_token stop, process::ProcessSource& processes,
                    const runtime::Clock& clock, std::chrono::milliseconds measure,
                    ProcessInfoChan& chProcessInfo) {
  logs::kymoLogger().info("GetTop5CpuProcessList starts");
  auto list = GetTop5CpuProcessList(processes, clock, measure, stop);
  // A measurement cut short by `stop` returns an empty list, which looks just like a pass that
  // found nothing, so the check keeps it off the queue.
  if (stop.stop_requested()) return false;
  return chProcessInfo.send(std::move(list), stop);
}

void StartProcessInfoCollectTask(KymoContext& ctx, std::stop_token stop,
                                 ProcessInfoChan& chProcessInfo) {
  auto& processes = ctx.processes;
  const auto measure = ctx.clock.duration(runtime::Wait::TopProcessMeasure);
  auto ticker = ctx.clock.ticker(ctx.clock.duration(runtime::Wait::TopProcessPeriod));
  while (ticker.wait(stop)) {
    if (!topProcessTick(stop, processes, ctx.clock, measure, chProcessInfo)) return;
  }
}

void SendProcessInfoTask(std::stop_token stop, ProcessInfoChan& chProcessInfo,
                         const std::function<void(const model::ChProcessList&)>& send) {
  while (auto list = chProcessInfo.recv(stop)) send(*list);
}

void SendProcessInfoTask(KymoContext& ctx, std::stop_token stop, ProcessInfoChan& chProcessInfo) {
  // The URL and the instance id are read for each list, not once when the task starts.
  SendProcessInfoTask(stop, chProcessInfo, [&ctx](const model::ChProcessList& list) {
    report::SendProcessInfo(ctx, report::BuildURL(ctx, report::PROCESS_INFO_URI),
                            processInfoDBJson(list, ctx.general.GetConfig()->InstanceId));
  });
}

}  // namespace agent::kymo::procinfo
