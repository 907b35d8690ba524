/*
 * Matches two process snapshots by PID in a single merge pass and ranks the matches by CPU use.
 * Both vectors must be in PID order for that pass, which is why they may be reordered in place.
 */
#include "core/kymo/collectors/cpu_ranking.h"

#include <algorithm>

namespace agent::kymo::collectors {

std::vector<ProcessCpuUse> rankByCpu(std::vector<platform::ProcessStat>& before,
                                     std::vector<platform::ProcessStat>& after,
                                     double intervalSeconds) {
  std::vector<ProcessCpuUse> out;
  // Written as a negation so that NaN is refused along with zero and negative intervals.
  if (!(intervalSeconds > 0)) return out;
  auto byPid = [](const platform::ProcessStat& a, const platform::ProcessStat& b) {
    return a.pid < b.pid;
  };
  // /proc lists in PID order already, so this is usually just a check.
  if (!std::is_sorted(before.begin(), before.end(), byPid)) {
    std::sort(before.begin(), before.end(), byPid);
  }
  if (!std::is_sorted(after.begin(), after.end(), byPid)) {
    std::sort(after.begin(), after.end(), byPid);
  }
  out.reserve(std::min(before.size(), after.size()));
  auto b = before.begin();
  for (const auto& a : after) {
    while (b != before.end() && b->pid < a.pid) ++b;
    if (b == before.end()) break;
    if (b->pid != a.pid || b->createTimeMs != a.createTimeMs || a.cpuSeconds < b->cpuSeconds) {
      continue;
    }
    // 3 CPU seconds within 60 s give 5 percent; a process that keeps two processors busy shows
    // 200.
    out.push_back(
        {a.pid, a.name, (a.cpuSeconds - b->cpuSeconds) / intervalSeconds * 100.0, a.createTimeMs});
  }
  std::sort(out.begin(), out.end(),
            [](const ProcessCpuUse& x, const ProcessCpuUse& y) { return x.cpu > y.cpu; });
  return out;
}

}  // namespace agent::kymo::collectors
