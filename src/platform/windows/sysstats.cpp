#include "platform/sysstats.h"

// In this order: the interface table of iphlpapi.h is declared only after winsock2.h and
// ws2ipdef.h.
#include <winsock2.h>

#include <windows.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>

#include <array>

#include "platform/windows/os_error.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_math.h"
#include "platform/windows/wmi.h"

namespace agent::platform {
namespace {

std::uint64_t ticksOf(const FILETIME& f) {
  return windows::fileTimeTicks(f.dwLowDateTime, f.dwHighDateTime);
}

// An empty card reader or optical drive would otherwise make the system ask the user to insert
// a disk, and wait for an answer nobody gives.
class NoErrorDialogs {
 public:
  NoErrorDialogs() { ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_); }
  ~NoErrorDialogs() { ::SetThreadErrorMode(old_, nullptr); }
  NoErrorDialogs(const NoErrorDialogs&) = delete;
  NoErrorDialogs& operator=(const NoErrorDialogs&) = delete;

 private:
  DWORD old_ = 0;
};

}  // namespace

SysResult<CpuTimes> cpuTimes() {
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) {
    return std::unexpected(windows::osError("GetSystemTimes", ::GetLastError()));
  }
  return windows::cpuTimesFromSystemTimes(ticksOf(idle), ticksOf(kernel), ticksOf(user));
}

SysResult<VirtualMemory> virtualMemory() {
  MEMORYSTATUSEX st{};
  st.dwLength = sizeof st;
  if (!::GlobalMemoryStatusEx(&st)) {
    return std::unexpected(windows::osError("GlobalMemoryStatusEx", ::GetLastError()));
  }
  VirtualMemory m;
  m.total = st.ullTotalPhys;
  m.available = st.ullAvailPhys;
  // The system's own memory load, the figure its task manager shows: (total - available) /
  // total in whole percent.
  m.usedPercent = static_cast<double>(st.dwMemoryLoad);
  return m;
}

SysResult<std::vector<Partition>> partitions() {
  std::array<wchar_t, 512> buf{};  // 26 drives of "X:\" and their NULs fit several times
  DWORD n = ::GetLogicalDriveStringsW(static_cast<DWORD>(buf.size() - 1), buf.data());
  if (n == 0 || n >= buf.size()) {
    return std::unexpected(windows::osError("GetLogicalDriveStringsW", ::GetLastError()));
  }
  NoErrorDialogs quiet;
  std::vector<Partition> out;
  for (const wchar_t* root = buf.data(); *root; root += std::wcslen(root) + 1) {
    const UINT type = ::GetDriveTypeW(root);
    if (windows::driveVerdict(type, true) != windows::DriveVerdict::Include) continue;
    wchar_t fs[MAX_PATH + 1] = {};
    const bool read = ::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fs,
                                              static_cast<DWORD>(std::size(fs))) != 0;
    const DWORD err = read ? 0 : ::GetLastError();
    // "C:\" → "C:": the form the metrics name disks by.
    std::wstring_view drive(root);
    if (drive.ends_with(L'\\')) drive.remove_suffix(1);
    switch (windows::driveVerdict(type, read)) {
      case windows::DriveVerdict::Skip:
        continue;
      case windows::DriveVerdict::Fail:
        return std::unexpected(
            windows::osError("GetVolumeInformationW " + windows::toUtf8(root), err));
      case windows::DriveVerdict::Include:
        break;
    }
    Partition p;
    p.device = windows::toUtf8(drive);
    p.mountPoint = p.device;
    p.fsType = windows::toUtf8(fs);
    // The logical-disk I/O counters name their rows by the drive.
    p.ioName = p.device;
    out.push_back(std::move(p));
  }
  return out;
}

SysResult<DiskUsage> diskUsage(const std::string& mountPoint) {
  std::wstring path = windows::toWide(mountPoint);
  // A bare "C:" would mean the current folder of drive C; its root is meant.
  if (path.size() == 2 && path[1] == L':') path += L'\\';
  NoErrorDialogs quiet;
  ULARGE_INTEGER callerFree{}, total{}, free{};
  if (path.empty() || !::GetDiskFreeSpaceExW(path.c_str(), &callerFree, &total, &free)) {
    DWORD err = path.empty() ? ERROR_INVALID_NAME : ::GetLastError();
    return std::unexpected(windows::osError("GetDiskFreeSpaceExW " + mountPoint, err));
  }
  return windows::diskUsageOf(total.QuadPart, free.QuadPart);
}

SysResult<std::vector<DiskIoCounters>> diskIoCounters() {
  return std::vector<DiskIoCounters>{};  // the system keeps rates: diskIoRates()
}

SysResult<std::optional<std::vector<DiskIoRates>>> diskIoRates() {
  auto rates = windows::driveIoRates(windows::systemWmi());
  if (!rates) return std::unexpected(rates.error());
  return std::optional(std::move(*rates));
}

SysResult<NetCounters> netCounters() {
  MIB_IF_TABLE2* table = nullptr;
  if (DWORD rc = ::GetIfTable2(&table); rc != NO_ERROR) {
    return std::unexpected(windows::osError("GetIfTable2", rc));
  }
  std::vector<windows::InterfaceRow> rows;
  rows.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& r = table->Table[i];
    windows::InterfaceRow row;
    row.filter = r.InterfaceAndOperStatusFlags.FilterInterface != 0;
    row.inOctets = r.InOctets;
    row.outOctets = r.OutOctets;
    row.inUcastPkts = r.InUcastPkts;
    row.outUcastPkts = r.OutUcastPkts;
    row.inErrors = r.InErrors;
    row.outErrors = r.OutErrors;
    row.inDiscards = r.InDiscards;
    row.outDiscards = r.OutDiscards;
    rows.push_back(row);
  }
  ::FreeMibTable(table);
  return windows::sumInterfaces(rows);
}

SysResult<double> uptimeSeconds() {
  return static_cast<double>(::GetTickCount64()) / 1000.0;
}

}  // namespace agent::platform
