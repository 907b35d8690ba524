#pragma once
// Process information as reported to the metrics service's "/process-info": the busiest
// processes, and monitored processes that have ended.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace agent::kymo::model {

struct ProcessInfo {
  std::int32_t Pid = 0;         // "pid"
  std::string Pname;            // "name"
  bool Status = false;          // "status": true for a running process, false for an ended one
  std::string Cmdline;          // "cmdline"; empty when unknown
  std::int64_t CreateTime = 0;  // "create_time", milliseconds since 1970; 0 when unknown
};

// The element of the process-information queue.
using ChProcessList = std::vector<std::shared_ptr<ProcessInfo>>;

}  // namespace agent::kymo::model
