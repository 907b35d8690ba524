/*
 * Turns a list of process records into the request body that reports them, and into a line of text
 * for logs. BuildProcessInfoByList copies each record under its hash, toJson writes the result,
 * and processInfoDBJson chains the two. Null records are dropped both there and in toString, so
 * they reach neither the body nor the log.
 */
#include "core/kymo/procinfo/process_info_db.h"

#include <fmt/format.h>

#include "core/kymo/collectors/process_hash.h"
#include "core/utils/text/json_writer.h"

namespace agent::kymo::procinfo {

ProcessInfoDB BuildProcessInfoByList(const model::ChProcessList& list,
                                     const std::string& instanceId) {
  ProcessInfoDB db;
  db.InstanceID = instanceId;
  db.Processes.reserve(list.size());
  for (const auto& p : list) {
    if (!p) continue;
    db.Processes.push_back({collectors::GenerateHashID(p->Pname, p->Pid), *p});
  }
  return db;
}

std::string toJson(const ProcessInfoDB& db) {
  std::string out;
  utils::json::Writer w(out);
  w.beginObject();
  w.key("instance_id").value(db.InstanceID);
  w.key("processes");
  // A list holding only null records also ends here and is written as null, not as [], because the
  // builder skipped them all.
  if (db.Processes.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& hp : db.Processes) {
      const auto& i = hp.Info;
      w.beginObject();
      w.key("process_hashid").value(hp.ProcessHashID);
      w.key("info").beginObject();
      w.key("pid").value(static_cast<std::int64_t>(i.Pid));
      w.key("name").value(i.Pname);
      w.key("status").value(i.Status);
      w.key("cmdline").value(i.Cmdline);
      w.key("create_time").value(i.CreateTime);
      w.endObject();
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
  return out;
}

std::string processInfoDBJson(const model::ChProcessList& list, const std::string& instanceId) {
  return toJson(BuildProcessInfoByList(list, instanceId));
}

std::string toString(const model::ChProcessList& list) {
  std::string out;
  for (const auto& p : list) {
    if (!p) continue;
    // The doubled braces print as single ones, and the leading space separates the entries.
    fmt::format_to(std::back_inserter(out),
                   " {{PID is {}, Pname is {}, Cmdline is {}, CreateTime is {}}}", p->Pid, p->Pname,
                   p->Cmdline, p->CreateTime);
  }
  return out;
}

}  // namespace agent::kymo::procinfo
