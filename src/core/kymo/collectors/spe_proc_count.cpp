/*
 * Turns one listing of the running processes into counts per command-line fragment. Collect takes
 * the listing from the process source and hands it with the configured fragments to countCmdlines,
 * which creates the metrics before it looks at any process, so a fragment that matches nothing is
 * still reported, with 0. An empty fragment list or a failed listing gives no result at all.
 */
#include "core/kymo/collectors/spe_proc_count.h"

#include <algorithm>

#include "core/kymo/collectors/process_hash.h"
#include "core/logs/loggers.h"

namespace agent::kymo::collectors {

std::vector<Metric> countCmdlines(const std::vector<std::string>& cmdLines,
                                  const std::vector<platform::ProcessCmdline>& processes) {
  std::vector<Metric> out;
  std::vector<std::size_t> slot;  // cmdLines[i] counts into out[slot[i]]
  slot.reserve(cmdLines.size());
  // For the fragments a, b, a the slots become 0, 1, 0, so one process containing a adds 2 to the
  // first metric.
  for (const auto& fragment : cmdLines) {
    auto seen = std::find_if(out.begin(), out.end(),
                             [&](const Metric& m) { return m.CustomProcName == fragment; });
    if (seen == out.end()) {
      out.push_back({"proc_specified_count", 0, GenerateHashIDByPname(fragment), fragment});
      // push_back may have moved the elements, so the iterator is taken anew.
      seen = out.end() - 1;
    }
    slot.push_back(static_cast<std::size_t>(seen - out.begin()));
  }
  for (const auto& p : processes) {
    if (p.cmdline.empty()) continue;
    for (std::size_t i = 0; i < cmdLines.size(); ++i) {
      if (p.cmdline.find(cmdLines[i]) != std::string::npos) out[slot[i]].MetricValue += 1;
    }
  }
  return out;
}

std::optional<InputMetric> SpeProcCountCollector::Collect(std::int64_t collectTime) {
  auto& log = logs::kymoLogger();
  if (CmdLines.empty()) {
    log.error("input process command line is empty");
    return std::nullopt;
  }
  // Windows answers this with one WMI query over Win32_Process; here it is a pass over /proc.
  std::vector<platform::ProcessCmdline> processes;
  auto listed = source_.cmdlines(processes);
  if (!listed) {
    log.error("Get all processes error {}", listed.error());
    return std::nullopt;
  }
  log.error("allProcesses len is {}", processes.size());
  return InputMetric{collectTime, "cmdline", countCmdlines(CmdLines, processes)};
}

}  // namespace agent::kymo::collectors
