/*
 * Turns cumulative CPU times into percentages by comparing two readings. Collect converts a
 * platform reading with cpuStatesOf, hands it to cpuUsage together with the stored one, and then
 * stores it for the next call.
 */
#include "core/kymo/collectors/cpu.h"

#include "core/logs/loggers.h"

namespace agent::kymo::collectors {

// On Windows the system times give user, system (kernel minus idle) and idle, and the other
// counters are 0; here /proc/stat gives all of them.
CPUStates cpuStatesOf(const platform::CpuTimes& t) {
  CPUStates s;
  s.user = t.user;
  s.guest = t.guest;
  s.system = t.system;
  s.idle = t.idle;
  s.totalCPUTime = t.user + t.system + t.idle + t.nice + t.iowait + t.irq + t.softirq + t.steal;
  return s;
}

utils::Result<std::vector<Metric>> cpuUsage(const CPUStates& last, const CPUStates& cur) {
  const double total = cur.totalCPUTime - last.totalCPUTime;
  if (total <= 0) return utils::fail("no CPU time passed between the two readings");
  if (cur.user < last.user || cur.guest < last.guest || cur.system < last.system ||
      cur.idle < last.idle) {
    return utils::fail("CPU times went backwards");
  }
  // Guest time is taken out of user time and so ends up in the remainder. With a total of 10 s,
  // user 4, guest 1, system 2 and idle 3, this gives user 30, system 20, idle 30, other 20 and
  // usage 70.
  const double user = ((cur.user - last.user) - (cur.guest - last.guest)) * 100 / total;
  const double system = (cur.system - last.system) * 100 / total;
  const double idle = (cur.idle - last.idle) * 100 / total;
  double other = 100 - user - system - idle;
  // The times that make up the remainder, such as iowait, are not checked for decreases, so it can
  // fall below 0.
  if (other < 0) other = 0;
  double usage = 100 - idle;
  if (usage < 0) usage = 0;
  return std::vector<Metric>{
      {"cpu_usage_user", user, {}, {}}, {"cpu_usage_system", system, {}, {}},
      {"cpu_usage_idle", idle, {}, {}}, {"cpu_usage_other", other, {}, {}},
      {"cpu_usage", usage, {}, {}},
  };
}

std::optional<InputMetric> CPUCollector::Collect(std::int64_t collectTime) {
  auto times = source_.cpuTimes();
  if (!times) {
    logs::kymoLogger().error("get cpu stat error {}", times.error());
    return std::nullopt;
  }
  const CPUStates cur = cpuStatesOf(*times);
  if (!LastStates) {
    LastStates = cur;
    return std::nullopt;
  }
  auto metrics = cpuUsage(*LastStates, cur);
  // Replaced before the result is checked, so a rejected pair does not spoil the next one.
  LastStates = cur;
  if (!metrics) {
    logs::kymoLogger().warn("cpu sample skipped: {}", metrics.error().message());
    return std::nullopt;
  }
  return InputMetric{collectTime, "cpu", std::move(*metrics)};
}

}  // namespace agent::kymo::collectors
