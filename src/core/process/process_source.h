#pragma once
// The machine's processes behind one interface: listing, existence, names, command lines, the
// figures of one process, two readings of many an interval apart, and kill. Everything above the
// platform layer that reads or ends processes goes through it (the metric collectors, the
// busiest-process report, the fuse, the plug-in runner, the assistant), so a test hands it
// processes of its choosing, and failures, instead of the machine's.
//
// Any process may end between two calls, or while it is being read: then the call for it fails,
// or it is missing from a listing.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace agent::process {

template <typename T>
using Result = platform::SysResult<T>;
using platform::ProcessCmdline;
using platform::ProcessStat;

// Two readings of the same processes an interval apart: a first pass, then a second pass that
// reads again exactly the processes of the first (a PID taken over by a new process in between
// is not read as the old one). For one user at a time; make one per user.
class Sampler {
 public:
  virtual ~Sampler() = default;
  // First pass over every process, into `out` (cleared first). The result counts the processes
  // that ended while being read; an error when the list itself cannot be read.
  virtual Result<std::size_t> first(std::vector<ProcessStat>& out) = 0;
  // First pass over the processes of `pids`, into `out` (cleared first) in the order of `pids`.
  // The result counts the PIDs that name no process. A PID is read as given: ask
  // ProcessSource::exists() first to rule out thread ids.
  virtual Result<std::size_t> firstOf(const std::vector<int>& pids,
                                      std::vector<ProcessStat>& out) = 0;
  // The processes of the last first pass that are still the same processes, read again, into
  // `out` (cleared first) in the same order. The result counts those that ended.
  virtual Result<std::size_t> second(std::vector<ProcessStat>& out) = 0;
};

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;

  // Processes alive now (not threads).
  virtual Result<std::size_t> count() = 0;
  // True when `pid` is a live process; a thread id is not one.
  virtual Result<bool> exists(int pid) = 0;
  // One process's figures (CPU seconds so far, resident bytes, creation time); fails when it
  // does not exist. The agent's own figures are stat(platform::processId()).
  virtual Result<ProcessStat> stat(int pid) = 0;
  // The executable's name.
  virtual Result<std::string> name(int pid) = 0;
  // Arguments joined by single spaces, cut at platform::MAX_CMDLINE_BYTES; empty when the
  // process has none.
  virtual Result<std::string> cmdline(int pid) = 0;
  // Every process with its command line, into `out` (cleared first); the result counts those
  // that ended while being read.
  virtual Result<std::size_t> cmdlines(std::vector<ProcessCmdline>& out) = 0;
  // Ends the process forcibly. Refuses PIDs below 1, which name groups or every process.
  virtual Result<void> kill(int pid) = 0;

  // A new sampler over these processes. The interval between its passes is the caller's to time
  // and wait, on the agent's clock.
  virtual std::unique_ptr<Sampler> sampler() = 0;
};

// The running machine. Safe to share between threads; each sampler it makes is for one user.
ProcessSource& systemProcessSource();

}  // namespace agent::process
