// The whole-machine readers against the running machine's /proc (the process readers are
// tests/unit/platform/processes_test.cpp, on every system).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "platform/sysstats.h"

namespace platform = agent::platform;

// These readings come from a live machine, so the checks are relations that hold on any running
// system, not fixed values. Error text is printed on failure because each reading can fail by
// itself.
TEST(ProcReaders, WholeMachineReadingsAreSane) {
  auto cpu = platform::cpuTimes();
  ASSERT_TRUE(cpu) << cpu.error();
  EXPECT_GT(cpu->user + cpu->system + cpu->idle, 0);
  // Linux counts guest time inside user time as well, so a guest above user would mean that the
  // columns were mixed up.
  EXPECT_LE(cpu->guest, cpu->user);

  auto mem = platform::virtualMemory();
  ASSERT_TRUE(mem) << mem.error();
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
  EXPECT_GE(mem->usedPercent, 0);
  EXPECT_LE(mem->usedPercent, 100);

  auto net = platform::netCounters();
  ASSERT_TRUE(net) << net.error();

  auto up = platform::uptimeSeconds();
  ASSERT_TRUE(up) << up.error();
  EXPECT_GT(*up, 0);

  auto disks = platform::diskIoCounters();
  ASSERT_TRUE(disks) << disks.error();

  auto root = platform::diskUsage("/");
  ASSERT_TRUE(root) << root.error();
  EXPECT_GT(root->total, 0u);
  // The equality can be exact on a busy disk because all three numbers belong to one reading.
  EXPECT_EQ(root->used, root->total - root->free);
  EXPECT_FALSE(platform::diskUsage("/no/such/mount/point"));
}

// With no partitions listed, as may happen in a container, the loop body does not run and the test
// passes.
TEST(ProcReaders, PartitionsAreDistinctBlockDevicesWithUsage) {
  auto parts = platform::partitions();
  ASSERT_TRUE(parts) << parts.error();
  auto disks = platform::diskIoCounters();
  ASSERT_TRUE(disks);
  std::set<std::string> devices;
  for (const auto& p : *parts) {
    SCOPED_TRACE(p.mountPoint);
    // insert() gives false in second when the device is already in the set, so a device mounted at
    // two places must yield one entry.
    EXPECT_TRUE(devices.insert(p.device).second) << "listed twice: " << p.device;
    EXPECT_EQ(p.device.front(), '/');
    for (const char* pseudo : {"proc", "sysfs", "tmpfs", "devtmpfs", "overlay", "cgroup"}) {
      EXPECT_NE(p.fsType, pseudo);
    }
    EXPECT_TRUE(platform::diskUsage(p.mountPoint));
    // The I/O name is one the disk counters know, so rates can be found for it.
    EXPECT_TRUE(std::any_of(disks->begin(), disks->end(), [&](const auto& d) {
      return d.name == p.ioName;
    })) << p.ioName;
  }
}
