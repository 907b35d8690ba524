#include "platform/processes.h"

#include <windows.h>

// After windows.h: these need its types.
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include "platform/utf8.h"
#include "platform/windows/handle.h"
#include "platform/windows/os_error.h"
#include "platform/windows/process_cmdline.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_math.h"
#include "platform/windows/wmi.h"

namespace agent::platform {
namespace {

using windows::Handle;

// SYNCHRONIZE tells an ended process (its handle is signalled) from a live one.
constexpr DWORD QUERY = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
// Well inside the 16 million handles a process may hold, and a few thousand processes is a
// large machine.
constexpr std::size_t DEFAULT_MAX_HANDLES = 8192;

std::string noProcess(int pid) {
  return "no process " + std::to_string(pid);
}

std::uint64_t ticksOf(const FILETIME& f) {
  return windows::fileTimeTicks(f.dwLowDateTime, f.dwHighDateTime);
}

struct Opened {
  Handle handle;
  DWORD error = 0;  // when `handle` is empty
  bool gone() const { return error == ERROR_INVALID_PARAMETER; }
  bool denied() const { return error == ERROR_ACCESS_DENIED; }
};

enum class Fallback { None, LimitedQuery };

// Opens `pid` with `access`. With Fallback::LimitedQuery, where `access` is refused, with
// PROCESS_QUERY_LIMITED_INFORMATION alone: a process of another user may allow only that.
Opened openProcess(int pid, DWORD access, Fallback fallback = Fallback::LimitedQuery) {
  Opened o;
  if (pid <= 0) {
    o.error = ERROR_INVALID_PARAMETER;
    return o;
  }
  HANDLE h = ::OpenProcess(access, FALSE, static_cast<DWORD>(pid));
  if (!h && ::GetLastError() == ERROR_ACCESS_DENIED && fallback == Fallback::LimitedQuery) {
    h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  }
  if (!h) {
    o.error = ::GetLastError();
    return o;
  }
  o.handle.reset(h);
  // Lookups ignore a PID's two low bits: asking for 4k+1 opens process 4k.
  if (::GetProcessId(h) != static_cast<DWORD>(pid)) {
    o.handle.reset();
    o.error = ERROR_INVALID_PARAMETER;
  }
  return o;
}

std::string openError(int pid, const Opened& o) {
  if (o.gone()) return noProcess(pid);
  return windows::osError("OpenProcess " + std::to_string(pid), o.error);
}

// An ended process stays readable through a handle, and its PID stays taken, until the last
// handle is closed.
bool alive(HANDLE h) {
  switch (::WaitForSingleObject(h, 0)) {
    case WAIT_TIMEOUT:
      return true;
    case WAIT_OBJECT_0:
      return false;
    default: {  // opened without SYNCHRONIZE
      DWORD code = 0;
      return ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    }
  }
}

// CPU time, creation time and resident memory; false when the times cannot be read.
bool readFigures(HANDLE h, ProcessStat& out) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(h, &created, &exited, &kernel, &user)) return false;
  out.cpuSeconds = windows::ticksToSeconds(ticksOf(kernel) + ticksOf(user));
  out.createTimeMs = windows::fileTimeToUnixMs(ticksOf(created));
  PROCESS_MEMORY_COUNTERS mem{};
  mem.cb = sizeof mem;
  out.rssBytes = ::GetProcessMemoryInfo(h, &mem, sizeof mem) ? mem.WorkingSetSize : 0;
  return true;
}

std::string fileNameOf(std::wstring_view path) {
  auto slash = path.find_last_of(L"\\/");
  return windows::toUtf8(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

// Every process in the system's list, one call of `f(pid, ppid, exeName)` each. The idle
// process (PID 0) is left out: it is no process one can open, and 0 names none elsewhere.
template <typename F>
SysResult<void> forEachProcess(F&& f) {
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return std::unexpected(windows::osError("CreateToolhelp32Snapshot", ::GetLastError()));
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  if (!::Process32FirstW(snap.get(), &e)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_NO_MORE_FILES) return {};
    return std::unexpected(windows::osError("Process32FirstW", err));
  }
  do {
    if (e.th32ProcessID != 0) {
      f(static_cast<int>(e.th32ProcessID), static_cast<int>(e.th32ParentProcessID),
        std::wstring_view(e.szExeFile));
    }
  } while (::Process32NextW(snap.get(), &e));
  return {};
}

// Parent and name from the system's list, for a process that cannot be opened.
bool identifyFromList(int pid, ProcessStat& out) {
  bool found = false;
  auto r = forEachProcess([&](int p, int ppid, std::wstring_view name) {
    if (p != pid || found) return;
    found = true;
    out.ppid = ppid;
    out.name = windows::toUtf8(name);
  });
  return r && found;
}

// Parent and name through an open handle; the system's list where the handle does not tell.
void identify(HANDLE h, int pid, ProcessStat& out) {
  out.pid = pid;
  PROCESS_BASIC_INFORMATION pbi{};
  wchar_t path[MAX_PATH * 2];
  DWORD size = static_cast<DWORD>(std::size(path));
  if (NT_SUCCESS(
          ::NtQueryInformationProcess(h, ProcessBasicInformation, &pbi, sizeof pbi, nullptr)) &&
      ::QueryFullProcessImageNameW(h, 0, path, &size)) {
    out.ppid = static_cast<int>(pbi.InheritedFromUniqueProcessId);
    out.name = fileNameOf(std::wstring_view(path, size));
    return;
  }
  identifyFromList(pid, out);
}

// One process's figures. A process that cannot be opened for reading but exists (it belongs
// to a user or a protection level the agent may not look into) reads as its parent and name
// with zero figures.
SysResult<ProcessStat> readProcess(int pid) {
  auto o = openProcess(pid, QUERY);
  ProcessStat st;
  st.pid = pid;
  if (!o.handle) {
    if (o.denied() && identifyFromList(pid, st)) return st;
    return std::unexpected(openError(pid, o));
  }
  identify(o.handle.get(), pid, st);
  if (!readFigures(o.handle.get(), st) || !alive(o.handle.get())) {
    return std::unexpected(noProcess(pid));
  }
  return st;
}

// The command line of an open process, cut to MAX_CMDLINE_BYTES on a character boundary.
SysResult<std::string> cmdlineOf(HANDLE h) {
  auto wide = windows::commandLine(h);
  if (!wide) return std::unexpected(wide.error());
  std::string line = windows::toUtf8(*wide);
  line.resize(platform::utf8Prefix(line, MAX_CMDLINE_BYTES));
  return line;
}

}  // namespace

SysResult<std::size_t> processCount() {
  std::size_t n = 0;
  auto r = forEachProcess([&](int, int, std::wstring_view) { ++n; });
  if (!r) return std::unexpected(r.error());
  return n;
}

SysResult<std::vector<int>> processIds() {
  std::vector<int> pids;
  auto r = forEachProcess([&](int pid, int, std::wstring_view) { pids.push_back(pid); });
  if (!r) return std::unexpected(r.error());
  return pids;
}

// Handles kept open between the two passes: a handle of an ended process reads as ended, and
// its PID cannot be handed to a new process while the handle is open.
struct ProcessSampler::Impl {
  std::size_t maxHandles = DEFAULT_MAX_HANDLES;
  std::size_t kept = 0;
  std::vector<HANDLE> handles;  // per entry of the first pass; null where none was kept
  std::vector<int> pids;
  std::vector<int> ppids;
  std::vector<std::string> names;
  std::vector<std::int64_t> created;
  std::vector<char> readable;  // false: could not be opened, figures unknown

  ~Impl() { reset(); }

  void reset() {
    for (HANDLE h : handles) {
      if (h) ::CloseHandle(h);
    }
    handles.clear();
    pids.clear();
    ppids.clear();
    names.clear();
    created.clear();
    readable.clear();
    kept = 0;
  }

  // Reads `pid` for the first pass, with the parent and name the system's list gave (or none,
  // when `listed` is null); false when it cannot be read (it has ended).
  bool add(int pid, const ProcessStat* listed, std::vector<ProcessStat>& out) {
    auto o = openProcess(pid, QUERY);
    ProcessStat st;
    st.pid = pid;
    if (listed) {
      st.ppid = listed->ppid;
      st.name = listed->name;
    }
    if (!o.handle) {
      // Not ours to look into, but there: listed with zero figures, as processSnapshot() does.
      if (!o.denied() || (!listed && !identifyFromList(pid, st))) return false;
      remember(st, Handle(), false);
    } else {
      if (!listed) identify(o.handle.get(), pid, st);
      if (!readFigures(o.handle.get(), st) || !alive(o.handle.get())) return false;
      remember(st, std::move(o.handle), true);
    }
    out.push_back(std::move(st));
    return true;
  }

  void remember(const ProcessStat& st, Handle h, bool canRead) {
    handles.push_back(h && kept < maxHandles ? (++kept, h.release()) : nullptr);
    pids.push_back(st.pid);
    ppids.push_back(st.ppid);
    names.push_back(st.name);
    created.push_back(st.createTimeMs);
    readable.push_back(canRead);
  }

  // Entry `i` read again into `st`; false when that process has ended.
  bool reread(std::size_t i, ProcessStat& st) const {
    st.pid = pids[i];
    st.ppid = ppids[i];
    st.name = names[i];
    if (handles[i]) return readFigures(handles[i], st) && alive(handles[i]);
    auto o = openProcess(pids[i], QUERY);
    // Still there and still closed to us: its identity cannot be checked, but nothing is
    // read of it either (these are the system's own long-lived processes).
    if (!readable[i]) return !o.handle && o.denied();
    if (!o.handle || !readFigures(o.handle.get(), st) || !alive(o.handle.get())) return false;
    // Without a handle the PID may have been reused: the creation time tells.
    return st.createTimeMs == created[i];
  }
};

ProcessSampler::ProcessSampler(std::size_t maxHandles) : impl_(std::make_unique<Impl>()) {
  impl_->maxHandles = maxHandles == 0 ? DEFAULT_MAX_HANDLES : maxHandles;
}

ProcessSampler::~ProcessSampler() = default;

SysResult<std::size_t> ProcessSampler::first(std::vector<ProcessStat>& out) {
  impl_->reset();
  out.clear();
  std::size_t vanished = 0;
  ProcessStat listed;
  auto r = forEachProcess([&](int pid, int ppid, std::wstring_view name) {
    listed.ppid = ppid;
    listed.name = windows::toUtf8(name);
    if (!impl_->add(pid, &listed, out)) ++vanished;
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
    if (pid <= 0 || !impl_->add(pid, nullptr, out)) ++missing;
  }
  return missing;
}

SysResult<std::size_t> ProcessSampler::second(std::vector<ProcessStat>& out) {
  auto& d = *impl_;
  out.clear();
  std::size_t ended = 0;
  for (std::size_t i = 0; i < d.pids.size(); ++i) {
    if (!d.reread(i, out.emplace_back())) {
      out.pop_back();
      ++ended;
    }
  }
  d.reset();
  return ended;
}

SysResult<std::size_t> processSnapshot(std::vector<ProcessStat>& out) {
  // The same reading as a first pass; the one handle it keeps goes with the sampler.
  ProcessSampler sampler(1);
  return sampler.first(out);
}

SysResult<ProcessStat> processStat(int pid) {
  if (pid <= 0) return std::unexpected(noProcess(pid));
  return readProcess(pid);
}

SysResult<std::string> processName(int pid) {
  if (pid <= 0) return std::unexpected(noProcess(pid));
  auto o = openProcess(pid, QUERY);
  ProcessStat st;
  if (o.handle) {
    if (!alive(o.handle.get())) return std::unexpected(noProcess(pid));
    identify(o.handle.get(), pid, st);
    if (!st.name.empty()) return st.name;
  } else if (!o.denied()) {
    return std::unexpected(openError(pid, o));
  }
  if (!identifyFromList(pid, st)) return std::unexpected(noProcess(pid));
  return st.name;
}

SysResult<std::string> processCmdline(int pid) {
  if (pid <= 0) return std::unexpected(noProcess(pid));
  auto o = openProcess(pid, QUERY | PROCESS_VM_READ);
  if (!o.handle) return std::unexpected(openError(pid, o));
  auto line = cmdlineOf(o.handle.get());
  // Memory reads of a process that is ending fail half-way: that is the process gone, not an
  // error of the reading.
  if (!alive(o.handle.get())) return std::unexpected(noProcess(pid));
  return line;
}

SysResult<std::size_t> processCmdlines(std::vector<ProcessCmdline>& out) {
  out.clear();
  // The system's process class knows the command lines of processes the agent may not open.
  auto listed = windows::win32Processes(windows::systemWmi());
  if (!listed) return std::unexpected(listed.error());
  std::size_t vanished = 0;
  out.reserve(listed->size());
  for (auto& p : *listed) {
    const int pid = static_cast<int>(p.processId);
    if (p.commandLine) {
      out.push_back(ProcessCmdline{pid, std::move(*p.commandLine)});
      continue;
    }
    // Left out by the class (some system processes; every process under Wine): read from the
    // process itself where the agent may, else unknown.
    auto o = openProcess(pid, QUERY | PROCESS_VM_READ);
    if (!o.handle) {
      if (o.gone()) {
        ++vanished;
      } else {
        out.push_back(ProcessCmdline{pid, {}});
      }
      continue;
    }
    auto line = cmdlineOf(o.handle.get());
    if (!alive(o.handle.get())) {
      ++vanished;
      continue;
    }
    out.push_back(ProcessCmdline{pid, line ? std::move(*line) : std::string()});
  }
  return vanished;
}

SysResult<bool> processExists(int pid) {
  if (pid <= 0) return false;
  auto o = openProcess(pid, QUERY);
  if (o.handle) return alive(o.handle.get());
  if (o.gone()) return false;
  // Refused: it exists, and belongs to someone the agent may not look into.
  if (o.denied()) return true;
  return std::unexpected(openError(pid, o));
}

SysResult<bool> processRunning(int pid) {
  if (pid <= 0) return false;
  auto o = openProcess(pid, PROCESS_QUERY_LIMITED_INFORMATION, Fallback::None);
  if (!o.handle) {
    if (o.gone()) return false;
    return std::unexpected(openError(pid, o));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(o.handle.get(), &code)) {
    return std::unexpected(
        windows::osError("GetExitCodeProcess " + std::to_string(pid), ::GetLastError()));
  }
  // A process that ended with status 259 of its own reads as running: the safe side, since a
  // live agent taken for a dead one would mean two agents.
  return code == STILL_ACTIVE;
}

SysResult<void> sendSignal(int pid, int sig) {
  std::string text = "cannot send signal ";
  text += std::to_string(sig);
  text += " to process ";
  text += std::to_string(pid);
  text += ": Windows has no signals between processes, a process can only be terminated";
  return std::unexpected(std::move(text));
}

SysResult<void> killProcess(int pid) {
  // 0 and negative ids name process groups, or every process, where they mean anything.
  if (pid <= 0) return std::unexpected("refusing to kill process id " + std::to_string(pid));
  // The query right lets openProcess() check the PID it got.
  auto o = openProcess(pid, PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                       Fallback::None);
  if (!o.handle) return std::unexpected(openError(pid, o));
  // An ended process whose handle someone still holds is no process to end.
  if (!alive(o.handle.get())) return std::unexpected(noProcess(pid));
  // Exit code 1, as the system's own forced ends report.
  if (!::TerminateProcess(o.handle.get(), 1)) {
    DWORD err = ::GetLastError();
    if (!alive(o.handle.get())) return std::unexpected(noProcess(pid));
    return std::unexpected(windows::osError("TerminateProcess " + std::to_string(pid), err));
  }
  return {};
}

}  // namespace agent::platform
