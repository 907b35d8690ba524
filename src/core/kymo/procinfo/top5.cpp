/*
 * Ranks processes by the CPU time they used between two snapshots and describes the busiest ones.
 * GetTop5CpuProcessList takes a snapshot, sleeps, takes another, ranks the differences and then
 * walks the ranking from the top. Command lines are read only during that walk, so processes
 * outside the result cost no such reads. Failures end in an empty list and a log entry, not an
 * exception from this code.
 */
#include "core/kymo/procinfo/top5.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "core/kymo/procinfo/process_info_db.h"
#include "core/logs/loggers.h"
#include "core/process/cpu_use.h"
#include "core/utils/text/strings.h"

namespace agent::kymo::procinfo {
namespace {

std::string describe(const std::vector<platform::ProcessStat>& all) {
  std::string out;
  for (const auto& p : all) {
    fmt::format_to(std::back_inserter(out), " {{PID is {}, Pname is {}}}", p.pid, p.name);
  }
  return out;
}

}  // namespace

void sortByCpu(CPUProcessList& list) {
  // Only the pointers change places. Each one is dereferenced, so the list must hold no null
  // entry.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->CPU > b->CPU; });
}

std::string toString(const CPUProcessList& list) {
  std::string out;
  for (const auto& p : list) {
    fmt::format_to(std::back_inserter(out),
                   " {{PID is {}, Pname is {}, CPU percent is {:f}, Cmdline is {}, CreateTime is "
                   "{}}}",
                   p->Pid, p->Pname, p->CPU, p->Cmdline, p->CreateTime);
  }
  return out;
}

std::string cutCmdline(std::string cmdline) {
  // A line of exactly 4096 bytes is kept whole. One of 5000 bytes becomes at most 4093 bytes plus
  // three dots, so the result never exceeds 4096.
  if (cmdline.size() <= MAX_CMDLINE_LEN) return cmdline;
  return utils::SubStr(cmdline, CMDLINE_CUT) + "...";
}

model::ChProcessList GetTop5CpuProcessList(process::ProcessSource& processes,
                                           const runtime::Clock& clock,
                                           std::chrono::milliseconds measure,
                                           std::stop_token stop) {
  auto& log = logs::kymoLogger();
  const bool debug = log.should_log(spdlog::level::debug);
  log.debug("Enter GetTop5CpuProcessList");

  // Both passes must go through this one sampler, `first` before the sleep and `second` after it.
  auto sampler = processes.sampler();
  std::vector<platform::ProcessStat> before, after;
  auto listed = sampler->first(before);
  if (!listed) {
    log.error("GetTop5CpuProcessList get all process failed and error is: {}", listed.error());
    return {};
  }
  if (before.empty()) {
    log.warn("GetTop5CpuProcessList returns all process as empty");
    return {};
  }
  if (debug) {
    log.debug("GetTop5CpuProcessList get all process successfully, processes are: {}",
              describe(before));
    log.debug("GetTop5CpuProcessList starts getting all process cpu percent");
    for (const auto& p : before) log.debug("GetTop5CpuProcessList in for and pid is: {}", p.pid);
  }

  const auto t0 = clock.steadyNow();
  if (!clock.sleepFor(stop, measure)) return {};
  auto again = sampler->second(after);
  // The elapsed time is read from the steady clock instead of being taken as `measure`, so a sleep
  // that overruns lengthens the interval too.
  const double interval = std::chrono::duration<double>(clock.steadyNow() - t0).count();
  if (!again) {
    log.error("GetTop5CpuProcessList get all process failed and error is: {}", again.error());
    return {};
  }

  auto ranked = process::rankByCpu(before, after, interval);
  CPUProcessList cpuList;
  cpuList.reserve(ranked.size());
  // Holds the ranked PIDs so that the loop over the first snapshot can tell which processes got no
  // measurement without searching the ranking each time.
  std::unordered_set<int> measured;
  measured.reserve(ranked.size());
  for (auto& r : ranked) {
    measured.insert(r.pid);
    // The command line stays empty and CreateTime stays 0 here; the creation time from the
    // measurement is kept apart, to be compared later.
    cpuList.push_back(std::make_shared<CPUProcess>(
        CPUProcess{r.pid, std::move(r.name), r.cpu, {}, 0, r.createTimeMs}));
  }
  for (const auto& p : before) {
    if (measured.contains(p.pid)) {
      log.debug("GetTop5CpuProcessList get cpu percent successfully(PID:{})", p.pid);
    } else {
      log.error(
          "GetTop5CpuProcessList get cpu percent failed(PID:{}) and error is: {}. Maybe the "
          "process has died in most cases.",
          p.pid, "the process ended during the measurement");
    }
  }
  if (debug) {
    log.debug(
        "GetTop5CpuProcessList finish getting all process cpu percent, all process list is: {}",
        toString(cpuList));
  }
  sortByCpu(cpuList);

  model::ChProcessList top;
  for (const auto& entry : cpuList) {
    // Counts accepted processes, not visited ones. If the second of seven has ended, the sixth is
    // still taken, while a shorter ranking simply gives fewer than five.
    if (top.size() == TOP_PROCESS_COUNT) break;
    auto& p = *entry;
    // The creation time read again also proves the PID still names the measured process.
    auto stat = processes.stat(p.Pid);
    if (!stat || stat->createTimeMs != p.MeasuredCreateTime) continue;
    p.CreateTime = stat->createTimeMs;
    auto info = std::make_shared<model::ProcessInfo>();
    info->Pid = p.Pid;
    info->Status = true;
    info->CreateTime = stat->createTimeMs;
    auto name = processes.name(p.Pid);
    // A name or command line that cannot be read becomes an empty string, and the process keeps
    // its place in the list.
    info->Pname = name ? std::move(*name) : std::string();
    auto cmdline = processes.cmdline(p.Pid);
    info->Cmdline = cmdline ? cutCmdline(std::move(*cmdline)) : std::string();
    top.push_back(std::move(info));
  }
  if (debug) log.debug("Top 5 process list is: {}", toString(top));
  return top;
}

}  // namespace agent::kymo::procinfo
