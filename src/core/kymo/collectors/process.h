#pragma once
// The monitored processes: each one's CPU percent over a short window and its memory percent.
// All processes of a tick share one window: one pass of first readings, one wait, one pass of
// second readings, so thirty processes cost one second, not thirty.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/kymo/collectors/collector.h"
#include "core/runtime/clock.h"
#include "core/utils/text/errors.h"

namespace agent::kymo::collectors {

// Resident memory as a percentage of physical memory; fails when the total is 0.
utils::Result<double> processMemPercent(std::uint64_t rssBytes, std::uint64_t totalBytes);

// What one monitored process gives a tick.
struct ProcessSample {
  enum class Kind {
    Absent,   // does not exist, or its existence could not be asked: adds nothing
    Sampled,  // exists: adds `sample`, none when a reading failed
    Late,     // its second reading finished past the limit: adds nothing
  };
  Kind kind = Kind::Absent;
  std::optional<InputMetric> sample;  // type "process", "proc_cpu" and "proc_mem"
};

// Type "process" samples of the monitored processes, each prefixed by GenerateHashID(name, PID).
class ProcessCollector {
 public:
  // Measures over `window` of `clock` with a sampler of `processes` and the total memory of
  // `stats`; a process whose second reading finishes more than `limit` after the start of Collect
  // is late. The sources and the clock must outlive the collector.
  ProcessCollector(StatsSource& stats, process::ProcessSource& processes,
                   const runtime::Clock& clock, std::chrono::milliseconds window,
                   std::chrono::milliseconds limit)
      : stats_(stats), processes_(processes), clock_(clock), window_(window), limit_(limit) {}

  // One entry per PID of `pids`, in order. Failed readings are logged ("get process name error",
  // "get process cpu percent error", "get process memory percent error"), late processes too
  // ("collect processes metrics timeout(PID:...)"). Lasts the window when some process got its
  // first reading, unless `stop` is requested during it: then every entry is Absent. The second
  // readings are one pass, so they finish together: past the limit, every process measured is
  // late, and when the limit has passed before that pass, it is not made.
  std::vector<ProcessSample> Collect(const std::vector<int>& pids, std::int64_t collectTime,
                                     std::stop_token stop = {});

 private:
  StatsSource& stats_;
  process::ProcessSource& processes_;
  const runtime::Clock& clock_;
  std::chrono::milliseconds window_;
  std::chrono::milliseconds limit_;
};

}  // namespace agent::kymo::collectors
