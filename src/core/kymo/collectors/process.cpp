#include "core/kymo/collectors/process.h"

#include <string>

#include "core/kymo/collectors/process_hash.h"
#include "core/logs/loggers.h"
#include "core/process/cpu_use.h"

namespace agent::kymo::collectors {
namespace {

// A process between its two readings.
struct Pending {
  std::size_t index;  // into the PIDs of the tick
  std::string prefix;
  platform::ProcessStat before;
};

}  // namespace

utils::Result<double> processMemPercent(std::uint64_t rssBytes, std::uint64_t totalBytes) {
  if (totalBytes == 0) return utils::fail("total physical memory is unknown");
  return static_cast<double>(rssBytes) * 100.0 / static_cast<double>(totalBytes);
}

std::vector<ProcessSample> ProcessCollector::Collect(const std::vector<int>& pids,
                                                     std::int64_t collectTime,
                                                     std::stop_token stop) {
  auto& log = logs::kymoLogger();
  std::vector<ProcessSample> out(pids.size());
  const auto deadline = clock_.steadyNow() + limit_;

  std::vector<std::size_t> indexes;
  std::vector<int> named;
  std::vector<std::string> prefixes;
  for (std::size_t j = 0; j < pids.size(); ++j) {
    const int pid = pids[j];
    auto exists = processes_.exists(pid);
    if (!exists || !*exists) continue;
    out[j].kind = ProcessSample::Kind::Sampled;
    auto name = processes_.name(pid);
    if (!name) {
      log.error("get process name error {}", name.error());
      continue;
    }
    indexes.push_back(j);
    named.push_back(pid);
    prefixes.push_back(GenerateHashID(*name, pid));
  }
  if (named.empty()) return out;

  // A sampler per tick: its handles are released on every path out, also when the second pass
  // is never made.
  auto sampler = processes_.sampler();
  std::vector<platform::ProcessStat> before, after;
  auto first = sampler->firstOf(named, before);
  const auto firstAt = clock_.steadyNow();
  if (!first) {
    for (std::size_t k = 0; k < named.size(); ++k) {
      log.error("get process cpu percent error {}", first.error());
    }
    return out;
  }
  // The pass keeps the order of `named` and leaves out whom it could not read.
  std::vector<Pending> pending;
  pending.reserve(before.size());
  for (std::size_t k = 0, b = 0; k < named.size(); ++k) {
    if (b < before.size() && before[b].pid == named[k]) {
      pending.push_back({indexes[k], std::move(prefixes[k]), std::move(before[b++])});
    } else {
      log.error("get process cpu percent error process {} could not be read", named[k]);
    }
  }
  if (pending.empty()) return out;

  if (!clock_.sleepFor(stop, window_)) return std::vector<ProcessSample>(pids.size());

  auto allLate = [&] {
    for (const auto& p : pending) {
      log.error("collect processes metrics timeout(PID:{})", pids[p.index]);
      out[p.index].kind = ProcessSample::Kind::Late;
    }
    return out;
  };
  // Once the limit has passed, the second pass is not made at all.
  if (clock_.steadyNow() > deadline) return allLate();
  auto second = sampler->second(after);
  const auto secondAt = clock_.steadyNow();
  if (secondAt > deadline) return allLate();
  if (!second) {
    for (std::size_t k = 0; k < pending.size(); ++k) {
      log.error("get process cpu percent error {}", second.error());
    }
    return out;
  }
  const double interval = std::chrono::duration<double>(secondAt - firstAt).count();

  // Read once for all: the total is the same for every process of the tick.
  auto vm = stats_.virtualMemory();
  std::size_t a = 0;
  for (auto& p : pending) {
    const int pid = pids[p.index];
    // The second pass keeps the order of the first and leaves out the processes that ended.
    const platform::ProcessStat* later = nullptr;
    if (a < after.size() && after[a].pid == pid) later = &after[a++];
    auto cpu =
        later ? process::cpuPercent(p.before, *later, interval)
              : utils::fail("process " + std::to_string(pid) + " ended during the measurement");
    if (!cpu) {
      log.error("get process cpu percent error {}", cpu.error().message());
      continue;
    }
    auto mem = vm ? processMemPercent(later->rssBytes, vm->total) : utils::fail(vm.error());
    if (!mem) {
      log.error("get process memory percent error {}", mem.error().message());
      continue;
    }
    out[p.index].sample =
        InputMetric{collectTime,
                    "process",
                    {{"proc_cpu", *cpu, p.prefix, {}}, {"proc_mem", *mem, p.prefix, {}}}};
  }
  return out;
}

}  // namespace agent::kymo::collectors
