#pragma once
// The body of "/process-info": the instance and its reported processes, each under the hash of
// its name and PID.
#include <string>
#include <vector>

#include "core/kymo/model/process_info.h"

namespace agent::kymo::procinfo {

struct HashProcess {
  std::string ProcessHashID;  // "process_hashid"
  model::ProcessInfo Info;    // "info"
};

struct ProcessInfoDB {
  std::string InstanceID;              // "instance_id"
  std::vector<HashProcess> Processes;  // "processes"; null when empty
};

// `instanceId`, and for each record, in order, a HashProcess
// named GenerateHashID(Pname, Pid) holding a copy of it. Null entries are skipped.
ProcessInfoDB BuildProcessInfoByList(const model::ChProcessList& list,
                                     const std::string& instanceId);

// The wire form of `db`; "processes" is the literal null for an empty list.
std::string toJson(const ProcessInfoDB& db);

// toJson(BuildProcessInfoByList(list, instanceId)).
std::string processInfoDBJson(const model::ChProcessList& list, const std::string& instanceId);

// " {PID is %d, Pname is %s, Cmdline is %s, CreateTime is %d}" per entry, for debug logs.
std::string toString(const model::ChProcessList& list);

}  // namespace agent::kymo::procinfo
