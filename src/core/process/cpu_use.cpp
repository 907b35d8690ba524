/*
 * Turns the growing CPU seconds of two readings into a percentage, for one process or for two
 * whole snapshots. The ranking walks both snapshots side by side in PID order and leaves the
 * checks on a pair to the single-process calculation, so a pair that fails there is dropped.
 */
#include "core/process/cpu_use.h"

#include <algorithm>

namespace agent::process {

utils::Result<double> cpuPercent(const platform::ProcessStat& before,
                                 const platform::ProcessStat& after, double intervalSeconds) {
  if (before.pid != after.pid || before.createTimeMs != after.createTimeMs) {
    return utils::fail("process " + std::to_string(before.pid) + " ended during the measurement");
  }
  // Written as a negated comparison so that NaN is refused together with zero and negative
  // intervals.
  if (!(intervalSeconds > 0)) return utils::fail("measuring interval is not positive");
  if (after.cpuSeconds < before.cpuSeconds) return utils::fail("process CPU time went backwards");
  // CPU time rising from 12.0 to 13.5 seconds over 60 seconds gives 1.5 / 60 * 100 = 2.5.
  return (after.cpuSeconds - before.cpuSeconds) / intervalSeconds * 100.0;
}

std::vector<ProcessCpuUse> rankByCpu(std::vector<platform::ProcessStat>& before,
                                     std::vector<platform::ProcessStat>& after,
                                     double intervalSeconds) {
  std::vector<ProcessCpuUse> out;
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
  // `b` moves only forward, which needs both lists in PID order. With 3, 7, 9 before and 7, 8
  // after, 3 is skipped, 7 is paired, and 8 meets 9 and is left out.
  for (const auto& a : after) {
    while (b != before.end() && b->pid < a.pid) ++b;
    if (b == before.end()) break;
    if (b->pid != a.pid) continue;
    auto cpu = cpuPercent(*b, a, intervalSeconds);
    if (!cpu) continue;
    out.push_back({a.pid, a.name, *cpu, a.createTimeMs});
  }
  std::sort(out.begin(), out.end(),
            [](const ProcessCpuUse& x, const ProcessCpuUse& y) { return x.cpu > y.cpu; });
  return out;
}

}  // namespace agent::process
