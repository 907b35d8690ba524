#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>

#include "platform/linux/proc_parse.h"
#include "platform/linux/sysstats.h"

namespace agent::platform {
namespace {

using procfs::threadReadBuffer;

// Linux keeps 15 bytes of a process name; a name this long may have been cut.
constexpr std::size_t SHORT_NAME_MAX = 15;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The numeric entries of /proc, one call of `f(pid)` each.
template <typename F>
SysResult<void> forEachPid(F&& f) {
  DirHandle dir(::opendir("/proc"));
  if (!dir) return std::unexpected(procfs::osError("opendir /proc", errno));
  while (dirent* e = ::readdir(dir.get())) {
    const char* name = e->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    int pid = 0;
    std::string_view s(name);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
    if (ec != std::errc() || p != s.data() + s.size()) continue;
    f(pid);
  }
  return {};
}

struct PidPath {
  char text[48];
  PidPath(int pid, const char* file) { std::snprintf(text, sizeof text, "/proc/%d/%s", pid, file); }
};

std::int64_t bootTimeSeconds() {
  static const std::int64_t boot = [] {
    auto text = threadReadBuffer().read("/proc/stat");
    if (!text) return std::int64_t{0};
    return procfs::parseBootTime(*text).value_or(0);
  }();
  return boot;
}

std::uint64_t pageSize() {
  static const std::uint64_t size = [] {
    long s = ::sysconf(_SC_PAGESIZE);
    return s > 0 ? static_cast<std::uint64_t>(s) : 4096u;
  }();
  return size;
}

// Fills `out` from a parsed stat line; createTimeMs stays 0 when the boot time is unknown.
void fill(const procfs::PidStat& s, ProcessStat& out) {
  const double ticks = procfs::ticksPerSecond();
  out.pid = s.pid;
  out.ppid = s.ppid;
  out.name.assign(s.comm);
  out.cpuSeconds = static_cast<double>(s.utimeTicks + s.stimeTicks) / ticks;
  out.rssBytes = s.rssPages * pageSize();
  const std::int64_t boot = bootTimeSeconds();
  out.createTimeMs =
      boot == 0 ? 0
                : boot * 1000 +
                      static_cast<std::int64_t>(static_cast<double>(s.startTicks) / ticks * 1000.0);
}

SysResult<procfs::PidStat> readPidStat(int pid) {
  PidPath path(pid, "stat");
  auto text = threadReadBuffer().readOnePiece(path.text, 4096);
  if (!text) return std::unexpected(text.error());
  auto s = procfs::parsePidStat(*text);
  if (!s) return std::unexpected(std::string("unexpected content in ") + path.text);
  return *s;
}

// Reads /proc/PID/stat again through a handle kept open on it.
bool rereadStat(int fd, ProcessStat& out) {
  char buf[4096];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;  // ESRCH once the process has ended
  auto s = procfs::parsePidStat(std::string_view(buf, static_cast<std::size_t>(n)));
  if (!s) return false;
  fill(*s, out);
  return true;
}

SysResult<std::string_view> readRawCmdline(int pid) {
  PidPath path(pid, "cmdline");
  return threadReadBuffer().read(path.text, MAX_CMDLINE_BYTES);
}

}  // namespace

SysResult<std::size_t> processCount() {
  std::size_t n = 0;
  auto r = forEachPid([&](int) { ++n; });
  if (!r) return std::unexpected(r.error());
  return n;
}

SysResult<std::vector<int>> processIds() {
  std::vector<int> pids;
  auto r = forEachPid([&](int pid) { pids.push_back(pid); });
  if (!r) return std::unexpected(r.error());
  return pids;
}

SysResult<std::size_t> processSnapshot(std::vector<ProcessStat>& out) {
  out.clear();
  std::size_t vanished = 0;
  auto r = forEachPid([&](int pid) {
    auto s = readPidStat(pid);
    if (!s) {
      ++vanished;
      return;
    }
    fill(*s, out.emplace_back());
  });
  if (!r) return std::unexpected(r.error());
  return vanished;
}

// Descriptors of /proc/PID/stat kept open between the two passes: a descriptor of an ended
// process reads ESRCH, never the process that takes its PID next.
struct ProcessSampler::Impl {
  std::size_t maxHandles = 0;
  std::size_t kept = 0;
  std::vector<int> handles;  // per entry of the first pass; -1 where none was kept
  std::vector<int> pids;
  std::vector<std::int64_t> created;

  ~Impl() { reset(); }

  void reset() {
    for (int fd : handles) {
      if (fd >= 0) ::close(fd);
    }
    handles.clear();
    pids.clear();
    created.clear();
    kept = 0;
  }

  // Reads `pid` for the first pass; false when it cannot be read (it has ended).
  bool add(int pid, std::vector<ProcessStat>& out) {
    PidPath path(pid, "stat");
    int fd = ::open(path.text, O_RDONLY | O_CLOEXEC);
    ProcessStat st;
    if (fd < 0 || !rereadStat(fd, st)) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    if (kept < maxHandles) {
      ++kept;
    } else {
      ::close(fd);
      fd = -1;
    }
    handles.push_back(fd);
    pids.push_back(pid);
    created.push_back(st.createTimeMs);
    out.push_back(std::move(st));
    return true;
  }
};

ProcessSampler::ProcessSampler(std::size_t maxHandles) : impl_(std::make_unique<Impl>()) {
  if (maxHandles == 0) {
    // A quarter of the descriptor limit leaves the rest of the agent room to work.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      maxHandles = static_cast<std::size_t>(lim.rlim_cur / 4);
    } else {
      maxHandles = 256;
    }
  }
  impl_->maxHandles = maxHandles;
}

ProcessSampler::~ProcessSampler() = default;

SysResult<std::size_t> ProcessSampler::first(std::vector<ProcessStat>& out) {
  impl_->reset();
  out.clear();
  std::size_t vanished = 0;
  auto r = forEachPid([&](int pid) {
    if (!impl_->add(pid, out)) ++vanished;
  });
  if (!r) {
    impl_->reset();
    out.clear();
    return std::unexpected(r.error());
  }
  return vanished;
}

SysResult<std::size_t> ProcessSampler::firstOf(const std::vector<int>& pids,
                                               std::vector<ProcessStat>& out) {
  impl_->reset();
  out.clear();
  std::size_t missing = 0;
  for (int pid : pids) {
    if (pid <= 0 || !impl_->add(pid, out)) ++missing;
  }
  return missing;
}

SysResult<std::size_t> ProcessSampler::second(std::vector<ProcessStat>& out) {
  auto& d = *impl_;
  out.clear();
  std::size_t ended = 0;
  for (std::size_t i = 0; i < d.pids.size(); ++i) {
    ProcessStat& st = out.emplace_back();
    bool ok = false;
    if (d.handles[i] >= 0) {
      ok = rereadStat(d.handles[i], st);
    } else if (auto s = readPidStat(d.pids[i])) {
      fill(*s, st);
      ok = st.createTimeMs == d.created[i];
    }
    if (!ok) {
      out.pop_back();
      ++ended;
    }
  }
  d.reset();
  return ended;
}

SysResult<ProcessStat> processStat(int pid) {
  if (pid <= 0) return std::unexpected("no process " + std::to_string(pid));
  auto s = readPidStat(pid);
  if (!s) return std::unexpected(s.error());
  ProcessStat out;
  fill(*s, out);
  return out;
}

SysResult<std::string> processName(int pid) {
  if (pid <= 0) return std::unexpected("no process " + std::to_string(pid));
  auto s = readPidStat(pid);
  if (!s) return std::unexpected(s.error());
  std::string name(s->comm);  // copied: the next read reuses the buffer
  if (name.size() < SHORT_NAME_MAX) return name;
  auto raw = readRawCmdline(pid);
  if (raw) {
    std::string_view full = procfs::cmdlineProgramName(*raw);
    if (full.size() > name.size() && full.starts_with(name)) return std::string(full);
  }
  return name;
}

SysResult<std::string> processCmdline(int pid) {
  if (pid <= 0) return std::unexpected("no process " + std::to_string(pid));
  auto raw = readRawCmdline(pid);
  if (!raw) return std::unexpected(raw.error());
  return procfs::parseCmdline(*raw);
}

SysResult<std::size_t> processCmdlines(std::vector<ProcessCmdline>& out) {
  out.clear();
  std::size_t vanished = 0;
  auto r = forEachPid([&](int pid) {
    auto raw = readRawCmdline(pid);
    if (!raw) {
      ++vanished;
      return;
    }
    out.push_back(ProcessCmdline{pid, procfs::parseCmdline(*raw)});
  });
  if (!r) return std::unexpected(r.error());
  return vanished;
}

namespace {

// /proc/PID/status of a process (not a thread); nothing when there is none.
SysResult<std::optional<procfs::PidStatus>> readProcessStatus(int pid) {
  if (pid <= 0) return std::nullopt;
  PidPath path(pid, "status");
  auto& buffer = threadReadBuffer();
  auto text = buffer.read(path.text, 64 * 1024);
  if (!text) {
    if (buffer.lastErrno() == ENOENT || buffer.lastErrno() == ESRCH) return std::nullopt;
    return std::unexpected(text.error());
  }
  if (text->empty()) return std::nullopt;  // ended between open and read
  auto s = procfs::parsePidStatus(*text);
  if (!s) return std::unexpected(std::string("unexpected content in ") + path.text);
  // /proc also answers for thread ids that it does not list; those are not processes.
  if (s->tgid != pid) return std::nullopt;
  return s;
}

}  // namespace

SysResult<bool> processExists(int pid) {
  auto s = readProcessStatus(pid);
  if (!s) return std::unexpected(s.error());
  return s->has_value();
}

SysResult<bool> processRunning(int pid) {
  auto s = readProcessStatus(pid);
  if (!s) return std::unexpected(s.error());
  // A zombie has ended; only its exit status waits for its parent. 'X' is the instant of reaping.
  return s->has_value() && (*s)->state != 'Z' && (*s)->state != 'X';
}

SysResult<void> sendSignal(int pid, int sig) {
  // 0 and negative ids name process groups, or every process: never meant here.
  if (pid <= 0) {
    return std::unexpected("refusing to signal process id " + std::to_string(pid));
  }
  if (::kill(pid, sig) != 0) {
    return std::unexpected(
        procfs::osError("kill -" + std::to_string(sig) + " " + std::to_string(pid), errno));
  }
  return {};
}

SysResult<void> killProcess(int pid) {
  // 0 and negative ids name process groups, or every process: never meant here.
  if (pid <= 0) return std::unexpected("refusing to kill process id " + std::to_string(pid));
  if (::kill(pid, SIGKILL) != 0) {
    return std::unexpected(procfs::osError("kill " + std::to_string(pid), errno));
  }
  return {};
}

}  // namespace agent::platform
