// /proc texts: the first byte picks the parser. The mount table takes the file system list before
// the first NUL byte and mountinfo after it.
#include <vector>

#include "fuzz_target.h"
#include "platform/linux/proc_parse.h"

FUZZ_TARGET(proc_parsers) {
  namespace procfs = agent::platform::procfs;
  if (size == 0) return;
  const auto text = fuzzing::text(data + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      (void)procfs::parseCpuTimes(text, 100.0);
      break;
    case 1:
      (void)procfs::parseBootTime(text);
      break;
    case 2:
      (void)procfs::parseMemInfo(text);
      break;
    case 3:
      (void)procfs::parseBlockFsTypes(text);
      break;
    case 4: {
      auto [filesystems, mountinfo] = fuzzing::split(data + 1, size - 1);
      (void)procfs::parsePartitions(mountinfo, procfs::parseBlockFsTypes(filesystems));
      break;
    }
    case 5: {
      std::vector<agent::platform::DiskIoCounters> out;
      procfs::parseDiskStats(text, out);
      break;
    }
    case 6:
      (void)procfs::parseNetDev(text);
      break;
    case 7:
      (void)procfs::parseUptime(text);
      break;
    case 8:
      (void)procfs::parsePidStat(text);
      break;
    case 9:
      (void)procfs::parsePidStatus(text);
      break;
    case 10:
      (void)procfs::parseCmdline(text);
      break;
    default:
      (void)procfs::cmdlineProgramName(text);
      break;
  }
}
