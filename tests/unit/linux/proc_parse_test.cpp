#include "platform/linux/proc_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace procfs = agent::platform::procfs;
using namespace std::string_literals;

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(AGENT_FIXTURES_DIR) + "/proc/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(ProcParse, CpuTimesFromAggregateLineInSeconds) {
  auto t = procfs::parseCpuTimes(fixture("stat"), 100.0);
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->user, 1114.12);
  EXPECT_DOUBLE_EQ(t->nice, 0);
  EXPECT_DOUBLE_EQ(t->system, 295.78);
  EXPECT_DOUBLE_EQ(t->idle, 618.56);
  EXPECT_DOUBLE_EQ(t->iowait, 2.61);
  EXPECT_DOUBLE_EQ(t->softirq, 1.34);
  EXPECT_DOUBLE_EQ(t->guest, 0);
}

TEST(ProcParse, CpuTimesEdgeCases) {
  // A kernel that reports only seven fields: the rest are 0.
  auto old = procfs::parseCpuTimes("cpu  100 20 30 400 5 6 7\ncpu0 1 2 3 4\n", 100.0);
  ASSERT_TRUE(old);
  EXPECT_DOUBLE_EQ(old->softirq, 0.07);
  EXPECT_DOUBLE_EQ(old->steal, 0);
  EXPECT_DOUBLE_EQ(old->guest, 0);
  // Guest time is read from its own column.
  auto guest = procfs::parseCpuTimes("cpu 500 0 100 1000 0 0 0 0 200 0\n", 100.0);
  ASSERT_TRUE(guest);
  EXPECT_DOUBLE_EQ(guest->guest, 2.0);
  // Only a per-processor line, too few fields, garbage, no text: nothing.
  EXPECT_FALSE(procfs::parseCpuTimes("cpu0 1 2 3 4 5\n", 100.0));
  EXPECT_FALSE(procfs::parseCpuTimes("cpu 1 2 3\n", 100.0));
  EXPECT_FALSE(procfs::parseCpuTimes("cpu x y z w\n", 100.0));
  EXPECT_FALSE(procfs::parseCpuTimes("", 100.0));
  EXPECT_EQ(procfs::parseBootTime(fixture("stat")), 1797405005);
  EXPECT_FALSE(procfs::parseBootTime("cpu 1 2 3 4\n"));
}

TEST(ProcParse, MemInfo) {
  auto m = procfs::parseMemInfo(fixture("meminfo"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 24683500ull * 1024);
  EXPECT_EQ(m->available, 22235376ull * 1024);
  EXPECT_DOUBLE_EQ(m->usedPercent, (24683500.0 - 22235376.0) / 24683500.0 * 100);

  // Kernels before MemAvailable: free + buffers + cached.
  auto old =
      procfs::parseMemInfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->available, 400u * 1024);
  EXPECT_DOUBLE_EQ(old->usedPercent, 60.0);

  EXPECT_FALSE(procfs::parseMemInfo("MemFree: 100 kB\n"));
  EXPECT_FALSE(procfs::parseMemInfo("MemTotal: 0 kB\nMemAvailable: 0 kB\n"));
  EXPECT_FALSE(procfs::parseMemInfo("MemTotal: 100 kB\n"));
}

TEST(ProcParse, PartitionsAreBlockDevicesOncePerDevice) {
  auto types = procfs::parseBlockFsTypes(fixture("filesystems"));
  EXPECT_NE(std::find(types.begin(), types.end(), "ext4"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "vfat"), types.end());
  EXPECT_EQ(std::find(types.begin(), types.end(), "tmpfs"), types.end());
  EXPECT_EQ(std::find(types.begin(), types.end(), "nodev"), types.end());

  auto parts = procfs::parsePartitions(fixture("mountinfo"), types);
  struct Want {
    const char* source;
    const char* mountPoint;
    const char* fsType;
    unsigned major, minor;
  };
  // /dev/sda1 first appears as a container's bind of a file; it keeps that place but takes the
  // mount point of its whole mount. Its second bind (/home) and the second btrfs subvolume add
  // nothing. proc, sysfs, tmpfs, overlay, nfs4, fuse.sshfs, a sourceless ext4 and the malformed
  // last line are left out.
  const Want want[] = {
      {"/dev/sda1", "/host", "ext4", 8, 1},
      {"/dev/sda2", "/boot/efi", "vfat", 8, 2},
      {"/dev/sdb", "/data", "btrfs", 0, 40},
      {"/dev/mapper/vg-data", "/mnt/my disk", "xfs", 253, 0},
      {"/dev/loop0", "/snap/core/1", "squashfs", 7, 0},
      {"/dev/sda3", "/mnt/usb", "fuseblk", 8, 3},
  };
  ASSERT_EQ(parts.size(), std::size(want));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i].source, want[i].source);
    EXPECT_EQ(parts[i].mountPoint, want[i].mountPoint);
    EXPECT_EQ(parts[i].fsType, want[i].fsType);
    EXPECT_EQ(parts[i].major, want[i].major);
    EXPECT_EQ(parts[i].minor, want[i].minor);
  }
}

TEST(ProcParse, DiskStats) {
  std::vector<agent::platform::DiskIoCounters> out{{"stale", 1, 1, 1, 1}};
  procfs::parseDiskStats(fixture("diskstats"), out);
  // The old four-field partition line (sda1) is skipped; "stale" was cleared.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].name, "loop0");
  EXPECT_EQ(out[1].name, "vda");
  EXPECT_EQ(out[1].reads, 29796u);
  EXPECT_EQ(out[1].readBytes, 2641898ull * 512);
  EXPECT_EQ(out[1].writes, 10914u);
  EXPECT_EQ(out[1].writeBytes, 6329424ull * 512);
  EXPECT_EQ(out[2].name, "vda1");
  EXPECT_EQ(out[3].name, "nvme0n1");
  EXPECT_EQ(out[3].writeBytes, 24u * 512);
}

TEST(ProcParse, NetDevSumsAllInterfaces) {
  auto n = procfs::parseNetDev(fixture("net_dev"));
  ASSERT_TRUE(n);
  // lo + eth0 + a veth whose name runs into the colon; the malformed line is skipped.
  EXPECT_EQ(n->bytesRecv, 3267ull + 25300600 + 5000000000);
  EXPECT_EQ(n->packetsRecv, 29u + 945 + 1000);
  EXPECT_EQ(n->errIn, 3u);
  EXPECT_EQ(n->dropIn, 8u);
  EXPECT_EQ(n->bytesSent, 3267ull + 54036 + 4294967296);
  EXPECT_EQ(n->packetsSent, 29u + 719 + 500);
  EXPECT_EQ(n->errOut, 2u);
  EXPECT_EQ(n->dropOut, 5u);

  auto headerOnly = fixture("net_dev").substr(0, fixture("net_dev").find("    lo:"));
  EXPECT_FALSE(procfs::parseNetDev(headerOnly));
}

TEST(ProcParse, Uptime) {
  EXPECT_DOUBLE_EQ(procfs::parseUptime(fixture("uptime")).value(), 351.83);
  EXPECT_FALSE(procfs::parseUptime(""));
  EXPECT_FALSE(procfs::parseUptime("abc 1.0\n"));
}

TEST(ProcParse, PidStatWithAwkwardName) {
  const std::string text = fixture("pid_stat");
  auto s = procfs::parsePidStat(text);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, 4242);
  EXPECT_EQ(s->comm, "my (odd) proc");
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->ppid, 1);
  EXPECT_EQ(s->utimeTicks, 250u);
  EXPECT_EQ(s->stimeTicks, 125u);
  EXPECT_EQ(s->startTicks, 98765u);
  EXPECT_EQ(s->rssPages, 2048u);

  // A read cut short (the process ended mid-read) or an empty file is no reading.
  EXPECT_FALSE(procfs::parsePidStat(text.substr(0, 60)));
  EXPECT_FALSE(procfs::parsePidStat(""));
  EXPECT_FALSE(procfs::parsePidStat("12 no-parens S 1 2 3"));
}

TEST(ProcParse, PidStatus) {
  auto s = procfs::parsePidStatus(fixture("pid_status"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "my (odd) proc");
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->tgid, 4242);
  EXPECT_EQ(s->ppid, 1);
  EXPECT_EQ(s->vmRssBytes, 8192u * 1024);
  EXPECT_EQ(procfs::parsePidStatus("Name:\ta\\nb\\\\c\nTgid:\t7\n")->name, "a\nb\\c");
  EXPECT_FALSE(procfs::parsePidStatus("Name:\tx\n"));  // no Tgid
  EXPECT_EQ(procfs::parsePidStatus("Name:\tz\nState:\tZ (zombie)\nTgid:\t9\n")->state, 'Z');
  EXPECT_EQ(procfs::parsePidStatus("Name:\tz\nTgid:\t9\n")->state, '?');
}

TEST(ProcParse, Cmdline) {
  const std::string raw = fixture("pid_cmdline");
  EXPECT_EQ(procfs::parseCmdline(raw), "/usr/bin/python3 -m http.server --bind 127.0.0.1");
  EXPECT_EQ(procfs::cmdlineProgramName(raw), "python3");
  EXPECT_EQ(procfs::parseCmdline(""), "");
  // A process that rewrote its command line as one text keeps it as it is.
  EXPECT_EQ(procfs::parseCmdline("nginx: worker process\0\0"s), "nginx: worker process");
  EXPECT_EQ(procfs::cmdlineProgramName("nginx: worker process"), "nginx: worker process");
}
