#pragma once
// The machine's processes: the list, one process's figures, all processes' figures at one
// moment, command lines, existence and kill. A process may end between any two calls, or while
// it is being read; then that one process is missing from a listing, or the call for it fails.
#include <cstddef>
#include <cstdint>
#include <memory>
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

// The figures of the same processes at two moments, for CPU use over an interval at two passes
// instead of a waiting task per process. The first pass keeps a handle on each process it read
// (up to a limit), so the second pass reads again through the handles without looking processes
// up again, and a PID reused in between is never taken for the process that had it; a process
// read without a handle is matched by its creation time instead. Not for concurrent use;
// handles are released by second(), by the next first pass, or on destruction.
class ProcessSampler {
 public:
  // Keeps at most `maxHandles` handles between the passes; 0 lets the platform choose a limit
  // well inside what the process may hold open. Processes beyond it are looked up by PID again.
  explicit ProcessSampler(std::size_t maxHandles = 0);
  ~ProcessSampler();
  ProcessSampler(const ProcessSampler&) = delete;
  ProcessSampler& operator=(const ProcessSampler&) = delete;

  // First pass over every process now, into `out` (as processSnapshot()).
  SysResult<std::size_t> first(std::vector<ProcessStat>& out);
  // First pass over the processes of `pids` only, into `out` in the order of `pids`. A PID that
  // names no process is left out and counted in the result. Each PID is read as given: a thread
  // id reads as its thread, so ask processExists() first where that matters.
  SysResult<std::size_t> firstOf(const std::vector<int>& pids, std::vector<ProcessStat>& out);
  // The processes of the last first pass that are still the same processes, read again, into
  // `out` in the same order. The result counts those that ended. Without a first pass since the
  // last second(), `out` is empty.
  SysResult<std::size_t> second(std::vector<ProcessStat>& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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
// being read are left out; the result counts them. On Windows the list comes from the system's
// process class through WMI (within 3 seconds); its errors read "could not get win32Proc: ...".
SysResult<std::size_t> processCmdlines(std::vector<ProcessCmdline>& out);

// True when `pid` is a live process (a thread id is not a process).
SysResult<bool> processExists(int pid);

// Ends the process forcibly.
SysResult<void> killProcess(int pid);

// Whether `pid` names a process that still runs, for telling a lock owner from a stale lock
// file. Unlike processExists(), a process that has ended but is still held by someone (a zombie
// on Linux, a process whose handle is still open on Windows) does not run. False for ids <= 0
// and for ids that name no process (a thread id on Linux); an error when the system cannot
// answer (the process is not ours to query, /proc unreadable).
SysResult<bool> processRunning(int pid);

// Sends signal `sig` (a POSIX number, see signals.h) to process `pid` > 0; never to a process
// group or to every process. On Windows always an error: there another process cannot be sent a
// signal, only terminated (killProcess()).
SysResult<void> sendSignal(int pid, int sig);

}  // namespace agent::platform
