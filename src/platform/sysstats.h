#pragma once
// Whole-machine statistics: CPU times, memory, mounted partitions and their usage, disk I/O
// counters, network counters, uptime. Every reader may be called from any thread and returns a
// fresh reading, or an error text that names what could not be read. Counters are cumulative
// since boot; turning them into rates is the caller's business.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace agent::platform {

// The operating system's failure, as text (e.g. "open /proc/stat: Permission denied").
template <typename T>
using SysResult = std::expected<T, std::string>;

// Cumulative CPU seconds of the whole machine, all processors together. `user` includes
// `guest` and `nice` includes `guestNice`, as the kernel counts them.
struct CpuTimes {
  double user = 0;
  double nice = 0;
  double system = 0;  // without idle
  double idle = 0;
  double iowait = 0;
  double irq = 0;
  double softirq = 0;
  double steal = 0;
  double guest = 0;
  double guestNice = 0;
};
SysResult<CpuTimes> cpuTimes();

struct VirtualMemory {
  std::uint64_t total = 0;      // physical bytes
  std::uint64_t available = 0;  // bytes that can be had without swapping
  // (total - available) / total * 100; on Windows the system's own memory-load figure (whole
  // percent).
  double usedPercent = 0;
};
SysResult<VirtualMemory> virtualMemory();

struct Partition {
  std::string device;      // as mounted, e.g. "/dev/sda1"; the drive on Windows, e.g. "C:"
  std::string mountPoint;  // e.g. "/" or "/data"; "C:" on Windows
  std::string fsType;
  std::string
      ioName;  // the device's name in diskIoCounters(), e.g. "sda1" or "C:"; empty if unknown
};
// The mounted block devices in mount order. Pseudo and network file systems are left out and
// each device appears once, under the mount point of its first whole mount. On Windows: the
// fixed, removable, network and optical drives in letter order (an unreadable removable or
// optical drive is skipped).
SysResult<std::vector<Partition>> partitions();

struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t free = 0;  // all free bytes, including those reserved for the superuser
  std::uint64_t used = 0;  // total - free
  double usedPercent = 0;  // used / total * 100; 0 for an empty file system
};
SysResult<DiskUsage> diskUsage(const std::string& mountPoint);

struct DiskIoCounters {
  std::string name;         // kernel device name, e.g. "sda1", "dm-0", "nvme0n1p2"
  std::uint64_t reads = 0;  // completed requests
  std::uint64_t writes = 0;
  std::uint64_t readBytes = 0;
  std::uint64_t writeBytes = 0;
};
// Every block device the kernel counts, in its order. Empty where the system keeps rates
// instead (Windows: see diskIoRates()).
SysResult<std::vector<DiskIoCounters>> diskIoCounters();

// I/O rates of a drive, as the system itself computes them.
struct DiskIoRates {
  std::string name;  // as Partition::ioName, e.g. "C:"
  double readsPerSec = 0;
  double writesPerSec = 0;
  double readBytesPerSec = 0;
  double writeBytesPerSec = 0;
};
// The drives' I/O rates where the system keeps them (Windows: its formatted disk performance
// figures, through WMI within 3 seconds; the "_Total" and volume rows are left out), in its
// order. std::nullopt where it keeps cumulative counters only (Linux): rates then come from two
// diskIoCounters() readings.
SysResult<std::optional<std::vector<DiskIoRates>>> diskIoRates();

// Counters summed over every interface, loopback included.
struct NetCounters {
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesRecv = 0;
  std::uint64_t packetsSent = 0;
  std::uint64_t packetsRecv = 0;
  std::uint64_t errIn = 0;
  std::uint64_t errOut = 0;
  std::uint64_t dropIn = 0;
  std::uint64_t dropOut = 0;
  // Width of the system's per-interface counters: 32 where they wrap round at 2^32 (the Windows
  // interface table), 64 where they never wrap in practice (Linux). With 64, a sum below its
  // last value means an interface went away or was reset, not a wrap.
  int counterBits = 64;
};
SysResult<NetCounters> netCounters();

// Seconds since the machine started.
SysResult<double> uptimeSeconds();

}  // namespace agent::platform
