/*
 * Builds the system collectors once, wiring each to the source it reads, and hands their ownership
 * to the caller. Position carries meaning: the window table assigns its first six rows to the
 * system collectors by index, so a new or moved entry here shifts the rows.
 */
#include "core/kymo/collectors/collector.h"

#include "core/kymo/collectors/cpu.h"
#include "core/kymo/collectors/disk.h"
#include "core/kymo/collectors/load.h"
#include "core/kymo/collectors/mem.h"
#include "core/kymo/collectors/net.h"
#include "core/kymo/collectors/proc_status.h"

namespace agent::kymo::collectors {

std::vector<std::unique_ptr<CollectorInterface>> collectorList(StatsSource& stats,
                                                               process::ProcessSource& processes,
                                                               DefaultIntervalFn defaultInterval) {
  std::vector<std::unique_ptr<CollectorInterface>> list;
  list.push_back(std::make_unique<CPUCollector>(stats));
  list.push_back(std::make_unique<MemCollector>(stats));
  list.push_back(std::make_unique<DiskCollector>(stats));
  // The callable is moved into the network collector, so nothing below may use it.
  list.push_back(std::make_unique<NetCollector>(stats, std::move(defaultInterval)));
  list.push_back(std::make_unique<LoadCollector>());
  list.push_back(std::make_unique<ProcStatusCollector>(processes));
  return list;
}

}  // namespace agent::kymo::collectors
