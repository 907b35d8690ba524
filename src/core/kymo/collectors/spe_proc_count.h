#pragma once
// How many processes run a command line containing each of a list of fragments.
#include <optional>
#include <string>
#include <vector>

#include "core/kymo/collectors/collector.h"

namespace agent::kymo::collectors {

// One "proc_specified_count" per distinct fragment, in order of first appearance, prefixed by
// GenerateHashIDByPname(fragment) and named by the fragment. A process counts once for every
// entry of `cmdLines` its command line contains (case-sensitive), so a fragment listed twice
// counts each match twice; a process without a command line counts for nothing.
std::vector<Metric> countCmdlines(const std::vector<std::string>& cmdLines,
                                  const std::vector<platform::ProcessCmdline>& processes);

// Type "cmdline".
class SpeProcCountCollector final : public CollectorInterface {
 public:
  SpeProcCountCollector(process::ProcessSource& source, std::vector<std::string> cmdLines)
      : source_(source), CmdLines(std::move(cmdLines)) {}
  std::optional<InputMetric> Collect(std::int64_t collectTime) override;

 private:
  process::ProcessSource& source_;
  std::vector<std::string> CmdLines;
};

}  // namespace agent::kymo::collectors
