#pragma once
// The five processes that used the most CPU over the last minute. Every process is measured at
// once from two snapshots of the process table a minute apart, not by a waiting task per process.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/kymo/model/process_info.h"
#include "core/process/process_source.h"
#include "core/runtime/clock.h"

namespace agent::kymo::procinfo {

inline constexpr std::size_t TOP_PROCESS_COUNT = 5;
// Longer command lines are cut to CMDLINE_CUT bytes of whole characters followed by "...".
inline constexpr std::size_t MAX_CMDLINE_LEN = 4096;
inline constexpr std::size_t CMDLINE_CUT = 4093;

// A process with its measured CPU use (percent of one processor).
struct CPUProcess {
  std::int32_t Pid = 0;
  std::string Pname;
  double CPU = 0;
  std::string Cmdline;
  std::int64_t CreateTime = 0;
  // The creation time the measurement saw: with the PID, it names the process measured.
  std::int64_t MeasuredCreateTime = 0;
};
using CPUProcessList = std::vector<std::shared_ptr<CPUProcess>>;

// Descending CPU; the order of equal values is not fixed.
void sortByCpu(CPUProcessList& list);

// " {PID is %d, Pname is %s, CPU percent is %f, Cmdline is %s, CreateTime is %d}" per entry.
std::string toString(const CPUProcessList& list);

// `cmdline`, or when longer than 4096 bytes its first 4093 bytes of whole characters and "...".
std::string cutCmdline(std::string cmdline);

// Measures every process of `processes` over `measure` of `clock`, with two passes of a sampler of
// its own, and returns the busiest (at most five), each with its creation time, name and command
// line, status true. A process whose creation time can no longer be read (it ended, or its PID
// now names another process) gives way to the next one. Empty when the process list cannot be
// read, is empty, or `stop` is requested meanwhile.
model::ChProcessList GetTop5CpuProcessList(process::ProcessSource& processes,
                                           const runtime::Clock& clock,
                                           std::chrono::milliseconds measure,
                                           std::stop_token stop = {});

}  // namespace agent::kymo::procinfo
