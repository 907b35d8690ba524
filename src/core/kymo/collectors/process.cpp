#include "core/kymo/collectors/process.h"

#include <string>

#include "core/kymo/collectors/process_hash.h"
#include "core/logs/loggers.h"

namespace agent::kymo::collectors {
namespace {

// A process between its two readings.
struct Pending {
  std::size_t index;
  std::string prefix;
  platform::ProcessStat before;
  std::chrono::steady_clock::time_point readAt;
};

}  // namespace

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

std::vector<ProcessSample> ProcessCollector::Collect(const std::vector<int>& pids,
                                                     std::int64_t collectTime,
                                                     std::stop_token stop) {
  auto& log = logs::kymoLogger();
  std::vector<ProcessSample> out(pids.size());
  const auto deadline = source_.now() + limit_;

  std::vector<Pending> pending;
  pending.reserve(pids.size());
  for (std::size_t j = 0; j < pids.size(); ++j) {
    const int pid = pids[j];
    auto exists = source_.processExists(pid);
    if (!exists || !*exists) continue;
    out[j].kind = ProcessSample::Kind::Sampled;
    auto name = source_.processName(pid);
    if (!name) {
      log.error("get process name error {}", name.error());
      continue;
    }
    auto before = source_.processStat(pid);
    if (!before) {
      log.error("get process cpu percent error {}", before.error());
      continue;
    }
    pending.push_back({j, GenerateHashID(*name, pid), std::move(*before), source_.now()});
  }
  if (pending.empty()) return out;

  if (!source_.wait(stop, window_)) return std::vector<ProcessSample>(pids.size());

  // Read once for all: the total is the same for every process of the tick.
  auto vm = source_.virtualMemory();
  for (auto& p : pending) {
    const int pid = pids[p.index];
    auto& slot = out[p.index];
    auto late = [&] {
      log.error("collect processes metrics timeout(PID:{})", pid);
      slot.kind = ProcessSample::Kind::Late;
    };
    // Once the limit has passed, the remaining processes are not read at all.
    if (source_.now() > deadline) {
      late();
      continue;
    }
    auto after = source_.processStat(pid);
    const auto readAt = source_.now();
    if (readAt > deadline) {
      late();
      continue;
    }
    auto cpu = after ? processCpuPercent(p.before, *after,
                                         std::chrono::duration<double>(readAt - p.readAt).count())
                     : utils::fail(after.error());
    if (!cpu) {
      log.error("get process cpu percent error {}", cpu.error().message());
      continue;
    }
    auto mem = vm ? processMemPercent(after->rssBytes, vm->total) : utils::fail(vm.error());
    if (!mem) {
      log.error("get process memory percent error {}", mem.error().message());
      continue;
    }
    slot.sample = InputMetric{collectTime,
                              "process",
                              {{"proc_cpu", *cpu, p.prefix, {}}, {"proc_mem", *mem, p.prefix, {}}}};
  }
  return out;
}

}  // namespace agent::kymo::collectors
