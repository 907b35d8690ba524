#pragma once
// Pure parsers of /proc texts: no I/O, no allocation beyond their results, no regular
// expressions. The readers in sysstats.cpp and processes.cpp feed them; the tests feed them
// captured text. A parser given text it cannot use returns nothing (or skips the bad line)
// rather than guessing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.h"
#include "platform/sysstats.h"

namespace agent::platform::procfs {

// The aggregate "cpu " line of /proc/stat, converted from clock ticks to seconds. Fields a
// kernel does not report count as 0; fewer than four fields is an error.
std::optional<CpuTimes> parseCpuTimes(std::string_view stat, double ticksPerSecond);

// The "btime" line of /proc/stat: boot time in seconds since 1970.
std::optional<std::int64_t> parseBootTime(std::string_view stat);

// /proc/meminfo. Without MemAvailable (kernels before 3.14) it is estimated as
// MemFree + Buffers + Cached. MemTotal is required and must be non-zero.
std::optional<VirtualMemory> parseMemInfo(std::string_view meminfo);

// File system types that need a block device: the /proc/filesystems lines without "nodev".
std::vector<std::string> parseBlockFsTypes(std::string_view filesystems);

// One mounted block device, as /proc/self/mountinfo shows it.
struct MountedDevice {
  unsigned major = 0;
  unsigned minor = 0;
  std::string source;      // "/dev/sda1"
  std::string mountPoint;  // unescaped ("\040" is a space)
  std::string fsType;
  bool wholeFs = true;  // the mount shows the file system's root, not a bind of a subtree
};

// The partitions in /proc/self/mountinfo: only file systems whose type is in `blockFsTypes`
// and whose source is a path, each device once. A device mounted several times (bind mounts,
// btrfs subvolumes) keeps the place of its first mount and the mount point of its first
// mount of the whole file system.
std::vector<MountedDevice> parsePartitions(std::string_view mountinfo,
                                           const std::vector<std::string>& blockFsTypes);

// /proc/diskstats into `out` (cleared first). Bytes are sectors * 512, as the kernel counts
// them for every device. Malformed lines are skipped.
void parseDiskStats(std::string_view diskstats, std::vector<DiskIoCounters>& out);

// /proc/net/dev summed over all interfaces; nothing when no interface line parses.
std::optional<NetCounters> parseNetDev(std::string_view netdev);

// First number of /proc/uptime, in seconds.
std::optional<double> parseUptime(std::string_view uptime);

// The fields of /proc/PID/stat that the agent uses, in the kernel's units.
struct PidStat {
  int pid = 0;
  std::string_view comm;  // points into the parsed text
  char state = '?';
  int ppid = 0;
  std::uint64_t utimeTicks = 0;
  std::uint64_t stimeTicks = 0;
  std::uint64_t startTicks = 0;  // since boot
  std::uint64_t rssPages = 0;
};
// The name sits in parentheses and may itself hold spaces and ")", so the fields are counted
// from the last ")".
std::optional<PidStat> parsePidStat(std::string_view stat);

// The fields of /proc/PID/status that the agent uses.
struct PidStatus {
  std::string name;
  char state = '?';  // the one-letter state, 'Z' for a zombie; '?' when the line is missing
  int tgid = 0;
  int ppid = 0;
  std::uint64_t vmRssBytes = 0;
};
std::optional<PidStatus> parsePidStatus(std::string_view status);

// /proc/PID/cmdline (arguments separated by NUL) as one line with single spaces between
// arguments and no trailing separator. Empty text stays empty (kernel threads, zombies).
std::string parseCmdline(std::string_view raw);

// argv[0] of a raw /proc/PID/cmdline, without its directory.
std::string_view cmdlineProgramName(std::string_view raw);

}  // namespace agent::platform::procfs
