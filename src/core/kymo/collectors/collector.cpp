#include "core/kymo/collectors/collector.h"

#include "core/kymo/collectors/cpu.h"
#include "core/kymo/collectors/disk.h"
#include "core/kymo/collectors/load.h"
#include "core/kymo/collectors/mem.h"
#include "core/kymo/collectors/net.h"
#include "core/kymo/collectors/proc_status.h"

namespace agent::kymo::collectors {

std::vector<std::unique_ptr<CollectorInterface>> collectorList(StatsSource& source,
                                                               DefaultIntervalFn defaultInterval) {
  std::vector<std::unique_ptr<CollectorInterface>> list;
  list.push_back(std::make_unique<CPUCollector>(source));
  list.push_back(std::make_unique<MemCollector>(source));
  list.push_back(std::make_unique<DiskCollector>(source));
  list.push_back(std::make_unique<NetCollector>(source, std::move(defaultInterval)));
  list.push_back(std::make_unique<LoadCollector>());
  list.push_back(std::make_unique<ProcStatusCollector>(source));
  return list;
}

}  // namespace agent::kymo::collectors
