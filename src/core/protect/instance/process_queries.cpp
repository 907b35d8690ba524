/*
 * Answers the guard's questions about processes by passing them straight to the platform layer,
 * whose results and errors go back unchanged. The parent query alone does more: it reads the
 * process's whole stat entry and keeps one field.
 */
#include "core/protect/instance/process_queries.h"

#include "platform/process.h"
#include "platform/processes.h"

namespace agent::protect::instance {
namespace {

struct SystemProcesses final : ProcessQueries {
  int ownPid() override { return platform::processId(); }
  platform::SysResult<bool> running(int pid) override { return platform::processRunning(pid); }
  platform::SysResult<bool> exists(int pid) override { return platform::processExists(pid); }
  platform::SysResult<std::string> name(int pid) override { return platform::processName(pid); }
  platform::SysResult<int> parent(int pid) override {
    auto st = platform::processStat(pid);
    if (!st) return std::unexpected(st.error());
    return st->ppid;
  }
  platform::SysResult<void> signal(int pid, int sig) override {
    return platform::sendSignal(pid, sig);
  }
  platform::SysResult<void> kill(int pid) override { return platform::killProcess(pid); }
};

}  // namespace

// Built on the first call and shared from then on; it holds no data of its own.
ProcessQueries& systemProcesses() {
  static SystemProcesses queries;
  return queries;
}

}  // namespace agent::protect::instance
