// Cost of the collectors on the real /proc: one collection tick of the six system collectors,
// and one top-process computation (two snapshots of every process, the CPU ranking, and the
// name and command line of the five busiest) with 500 extra sleeping processes alive, once
// with handles kept between the snapshots and once looking every process up twice.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "core/kymo/collectors/collector.h"
#include "core/process/cpu_use.h"
#include "core/process/process_source.h"
#include "platform/processes.h"

namespace {

using namespace agent::kymo::collectors;
namespace platform = agent::platform;
namespace process = agent::process;

void BM_CollectionTick(benchmark::State& state) {
  auto list = collectorList(process::systemStatsSource(), process::systemProcessSource(),
                            [] { return 60.0; });
  std::int64_t t = 1'700'000'000'000;
  for (auto& c : list) c->Collect(t);  // baselines, so every timed tick reports differences
  std::size_t metrics = 0;
  for (auto _ : state) {
    t += 60'000;
    for (auto& c : list) {
      auto s = c->Collect(t);
      if (s) metrics += s->Data.size();
      benchmark::DoNotOptimize(s);
    }
  }
  state.counters["metrics/tick"] =
      benchmark::Counter(static_cast<double>(metrics), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CollectionTick)->Unit(benchmark::kMicrosecond);

// `n` children that sleep until killed.
std::vector<pid_t> startSleepers(int n) {
  std::vector<pid_t> kids;
  kids.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    if (pid > 0) kids.push_back(pid);
  }
  return kids;
}

void stopSleepers(const std::vector<pid_t>& kids) {
  for (pid_t pid : kids) ::kill(pid, SIGKILL);
  for (pid_t pid : kids) ::waitpid(pid, nullptr, 0);
}

void BM_TopProcessComputation(benchmark::State& state) {
  const auto kids = startSleepers(static_cast<int>(state.range(0)));
  if (kids.size() != static_cast<std::size_t>(state.range(0))) {
    stopSleepers(kids);
    state.SkipWithError("could not start the extra processes");
    return;
  }
  auto& processes = process::systemProcessSource();
  auto sampler = processes.sampler();
  std::vector<platform::ProcessStat> before, after;
  std::size_t ranked = 0;
  for (auto _ : state) {
    // In the agent a minute passes between the two snapshots; it costs no CPU.
    sampler->first(before);
    sampler->second(after);
    auto ranking = process::rankByCpu(before, after, 60.0);
    ranked = ranking.size();
    for (std::size_t i = 0; i < ranking.size() && i < 5; ++i) {
      benchmark::DoNotOptimize(processes.name(ranking[i].pid));
      benchmark::DoNotOptimize(processes.cmdline(ranking[i].pid));
    }
  }
  state.counters["processes"] = static_cast<double>(ranked);
  stopSleepers(kids);
}
BENCHMARK(BM_TopProcessComputation)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_TwoPlainSnapshots(benchmark::State& state) {
  const auto kids = startSleepers(static_cast<int>(state.range(0)));
  std::vector<platform::ProcessStat> before, after;
  for (auto _ : state) {
    platform::processSnapshot(before);
    platform::processSnapshot(after);
    benchmark::DoNotOptimize(process::rankByCpu(before, after, 60.0));
  }
  state.counters["processes"] = static_cast<double>(after.size());
  stopSleepers(kids);
}
BENCHMARK(BM_TwoPlainSnapshots)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
