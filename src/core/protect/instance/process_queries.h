#pragma once
// Every question the single-instance guard asks about processes, behind one interface so the
// guard's decisions can be driven without real processes. Failures carry the system's text.
#include <string>

#include "platform/sysstats.h"

namespace agent::protect::instance {

struct ProcessQueries {
  virtual ~ProcessQueries() = default;
  // This process's id.
  virtual int ownPid() = 0;
  // Whether `pid` still runs (an ended process still held by someone does not).
  virtual platform::SysResult<bool> running(int pid) = 0;
  // Whether `pid` is in the system's process list.
  virtual platform::SysResult<bool> exists(int pid) = 0;
  // The executable's name, as the process list shows it ("agent", "agent.exe").
  virtual platform::SysResult<std::string> name(int pid) = 0;
  // The parent's process id.
  virtual platform::SysResult<int> parent(int pid) = 0;
  // Sends signal `sig`; an error where the system cannot deliver it (always on Windows).
  virtual platform::SysResult<void> signal(int pid, int sig) = 0;
  // Ends the process forcibly.
  virtual platform::SysResult<void> kill(int pid) = 0;
};

// The answers of the operating system. Stateless; may be shared.
ProcessQueries& systemProcesses();

}  // namespace agent::protect::instance
