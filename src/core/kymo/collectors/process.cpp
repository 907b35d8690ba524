#include "core/kymo/collectors/process.h"

#include <chrono>

#include "core/kymo/collectors/process_hash.h"
#include "core/logs/loggers.h"
#include "core/runtime/durations.h"

namespace agent::kymo::collectors {

utils::Result<double> processCpuPercent(const platform::ProcessStat& before,
                                        const platform::ProcessStat& after,
                                        double intervalSeconds) {
  if (before.pid != after.pid || before.createTimeMs != after.createTimeMs) {
    return utils::fail("process " + std::to_string(before.pid) + " ended during the measurement");
  }
  if (!(intervalSeconds > 0)) return utils::fail("measuring interval is not positive");
  if (after.cpuSeconds < before.cpuSeconds) return utils::fail("process CPU time went backwards");
  return (after.cpuSeconds - before.cpuSeconds) / intervalSeconds * 100.0;
}

utils::Result<double> processMemPercent(std::uint64_t rssBytes, std::uint64_t totalBytes) {
  if (totalBytes == 0) return utils::fail("total physical memory is unknown");
  return static_cast<double>(rssBytes) * 100.0 / static_cast<double>(totalBytes);
}

utils::Result<double> ProcessCollector::cpuPercentOverWindow() {
  auto before = source_.processStat(pid_);
  if (!before) return utils::fail(before.error());
  const auto t0 = source_.now();
  source_.sleep(runtime::duration(runtime::Wait::ProcessSampleWindow));
  auto after = source_.processStat(pid_);
  const auto t1 = source_.now();
  if (!after) return utils::fail(after.error());
  last_ = *after;
  return processCpuPercent(*before, *after, std::chrono::duration<double>(t1 - t0).count());
}

std::optional<InputMetric> ProcessCollector::Collect(std::int64_t collectTime) {
  auto& log = logs::kymoLogger();
  auto name = source_.processName(pid_);
  if (!name) {
    log.error("get process name error {}", name.error());
    return std::nullopt;
  }
  const std::string prefix = GenerateHashID(*name, pid_);
  auto cpu = cpuPercentOverWindow();
  if (!cpu) {
    log.error("get process cpu percent error {}", cpu.error().message());
    return std::nullopt;
  }
  auto vm = source_.virtualMemory();
  auto mem = vm ? processMemPercent(last_->rssBytes, vm->total) : utils::fail(vm.error());
  if (!mem) {
    log.error("get process memory percent error {}", mem.error().message());
    return std::nullopt;
  }
  return InputMetric{
      collectTime, "process", {{"proc_cpu", *cpu, prefix, {}}, {"proc_mem", *mem, prefix, {}}}};
}

}  // namespace agent::kymo::collectors
