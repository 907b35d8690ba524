// The whole-machine readers against the running system (Wine or Windows).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <string>

#include "platform/sysstats.h"

namespace platform = agent::platform;

namespace {

// "C:" for a system installed on drive C.
std::string systemDrive() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n < 2 || dir[1] != L':') return {};
  return {static_cast<char>(dir[0]), ':'};
}

}  // namespace

TEST(WinSysStats, CpuTimesGrowAndLeaveIdleOutOfSystem) {
  auto a = platform::cpuTimes();
  ASSERT_TRUE(a) << a.error();
  EXPECT_GT(a->user + a->system + a->idle, 0);
  FILETIME idle{}, kernel{}, user{};
  ASSERT_TRUE(::GetSystemTimes(&idle, &kernel, &user));
  auto seconds = [](const FILETIME& f) {
    return static_cast<double>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) |
                               f.dwLowDateTime) /
           1e7;
  };
  // Read just after: system is kernel minus idle, not kernel.
  EXPECT_LE(a->system, seconds(kernel) - seconds(idle) + 0.5);
  EXPECT_LT(a->system, seconds(kernel) - 0.5 * seconds(idle));
  auto b = platform::cpuTimes();
  ASSERT_TRUE(b) << b.error();
  EXPECT_GE(b->user, a->user);
  EXPECT_GE(b->idle, a->idle);
}

TEST(WinSysStats, MemoryUptimeNetworkAndDiskIo) {
  auto mem = platform::virtualMemory();
  ASSERT_TRUE(mem) << mem.error();
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
  // The system's memory load is the same ratio in whole percent.
  const double ratio =
      static_cast<double>(mem->total - mem->available) / static_cast<double>(mem->total) * 100.0;
  EXPECT_LE(std::abs(mem->usedPercent - ratio), 1.5) << mem->usedPercent << " vs " << ratio;

  auto up = platform::uptimeSeconds();
  ASSERT_TRUE(up) << up.error();
  EXPECT_GT(*up, 0);
  EXPECT_NEAR(*up, static_cast<double>(::GetTickCount64()) / 1000.0, 5.0);

  auto net = platform::netCounters();
  ASSERT_TRUE(net) << net.error();
  EXPECT_EQ(net->counterBits, 64);

  // The system keeps disk rates, not counters: the counters are empty (not an error the disk
  // collector would log each tick) and the rates are there, one per drive at most (Wine has
  // none).
  auto io = platform::diskIoCounters();
  ASSERT_TRUE(io) << io.error();
  EXPECT_TRUE(io->empty());
  auto rates = platform::diskIoRates();
  ASSERT_TRUE(rates) << rates.error();
  ASSERT_TRUE(rates->has_value());
  for (const auto& r : **rates) EXPECT_LE(r.name.size(), 3u) << r.name;
}

TEST(WinSysStats, PartitionsAreDrivesWithUsage) {
  auto parts = platform::partitions();
  ASSERT_TRUE(parts) << parts.error();
  const std::string sys = systemDrive();
  ASSERT_FALSE(sys.empty());
  std::set<std::string> seen;
  for (const auto& p : *parts) {
    SCOPED_TRACE(p.mountPoint);
    EXPECT_TRUE(seen.insert(p.device).second) << "listed twice";
    ASSERT_EQ(p.device.size(), 2u);
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(p.device[0])));
    EXPECT_EQ(p.device[1], ':');
    EXPECT_EQ(p.mountPoint, p.device);
    EXPECT_EQ(p.ioName, p.device);
    EXPECT_FALSE(p.fsType.empty());
    auto u = platform::diskUsage(p.mountPoint);
    ASSERT_TRUE(u) << u.error();
    EXPECT_GT(u->total, 0u);
    EXPECT_EQ(u->used, u->total - u->free);
    EXPECT_GE(u->usedPercent, 0);
    EXPECT_LE(u->usedPercent, 100);
  }
  EXPECT_TRUE(seen.count(sys)) << "system drive " << sys << " missing";
}

TEST(WinSysStats, DiskUsageOfDriveRootOrFolderAndMissingOnes) {
  const std::string sys = systemDrive();
  ASSERT_FALSE(sys.empty());
  auto bare = platform::diskUsage(sys);
  auto root = platform::diskUsage(sys + "\\");
  auto folder = platform::diskUsage(sys + "\\windows");
  ASSERT_TRUE(bare) << bare.error();
  ASSERT_TRUE(root) << root.error();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(bare->total, root->total);
  EXPECT_EQ(folder->total, root->total);

  auto missing = platform::diskUsage(sys + "\\no\\such\\folder");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no\\such\\folder"), std::string::npos) << missing.error();
  EXPECT_FALSE(platform::diskUsage(""));
}
