#pragma once
// The machine's processes: the list, one process's figures, all processes' figures at one
// moment, command lines, existence and kill. A process may end between any two calls, or while
// it is being read; then that one process is missing from a listing, or the call for it fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sysstats.h"

namespace agent::platform {

// A command line is read up to this many bytes; the rest is cut off, so a process with a
// command line of megabytes costs no more than this.
inline constexpr std::size_t MAX_CMDLINE_BYTES = 64 * 1024;

struct ProcessStat {
  int pid = 0;
  int ppid = 0;
  std::string name;       // the short name the system keeps (15 bytes at most on Linux)
  double cpuSeconds = 0;  // user + system CPU time used so far
  std::uint64_t rssBytes = 0;
  std::int64_t createTimeMs = 0;  // milliseconds since 1970-01-01T00:00:00Z
};

// Processes alive now (not threads).
SysResult<std::size_t> processCount();
SysResult<std::vector<int>> processIds();

// The figures of every process at one moment, into `out` (cleared first; its storage is
// reused, so a caller that keeps `out` between calls does not allocate in steady state).
// Processes that end while being read are left out; the result counts them.
SysResult<std::size_t> processSnapshot(std::vector<ProcessStat>& out);

// One process's figures; fails when it does not exist (any more).
SysResult<ProcessStat> processStat(int pid);

// The executable's name: the short name, completed from the command line where the system cut
// it.
SysResult<std::string> processName(int pid);

// Arguments joined by single spaces, at most MAX_CMDLINE_BYTES read. Empty when the process
// has no command line (kernel threads, zombies).
SysResult<std::string> processCmdline(int pid);

struct ProcessCmdline {
  int pid = 0;
  std::string cmdline;  // as processCmdline()
};
// Every process with its command line, into `out` (cleared first). Processes that end while
// being read are left out; the result counts them.
SysResult<std::size_t> processCmdlines(std::vector<ProcessCmdline>& out);

// True when `pid` is a live process (a thread id is not a process).
SysResult<bool> processExists(int pid);

// Ends the process forcibly.
SysResult<void> killProcess(int pid);

}  // namespace agent::platform
