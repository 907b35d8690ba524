/*
 * Drives the metric collectors and their calculation helpers with hand-picked readings and
 * compares the resulting samples with worked numbers. A test fills the fields of a fake source,
 * calls Collect, changes the fields and calls Collect again, because CPU, network and
 * counter-based disk figures are differences between two readings. The collector holds the fake by
 * reference and keeps the earlier reading as its baseline, so the order of the calls is part of
 * what is tested. Process measurements take both readings inside one Collect call, with a manual
 * clock standing in for the waiting time. The last two tests run against the real machine and
 * check plausible ranges instead of exact values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>

#include <unistd.h>

#include "core/kymo/collectors/collector.h"
#include "core/kymo/collectors/cpu.h"
#include "core/kymo/collectors/disk.h"
#include "core/kymo/collectors/load.h"
#include "core/kymo/collectors/mem.h"
#include "core/kymo/collectors/net.h"
#include "core/kymo/collectors/proc_status.h"
#include "core/kymo/collectors/process.h"
#include "core/kymo/collectors/process_hash.h"
#include "core/kymo/collectors/spe_proc_count.h"
#include "support/manual_clock.h"
#include "unit/kymo/kymo_test_util.h"
#include "unit/process/fake_process_source.h"

using namespace agent::kymo::collectors;
namespace platform = agent::platform;
using processtest::FakeProcessSource;
using namespace std::chrono_literals;
using Steady = agent::runtime::SteadyClock;

namespace {

// Collect runs on the test's thread: its window passes at once on the clock.
struct ManualClock : testsupport::ManualClock {
  ManualClock() { setAutoAdvance(true); }
};

constexpr double GiB = 1024.0 * 1024.0 * 1024.0;
// 2^32, the amount a 32-bit counter loses when it wraps; a double holds it exactly.
constexpr double TWO_32 = 4294967296.0;

template <typename T>
using R = platform::SysResult<T>;

// T appears only in the return type, so callers have to spell it out. The text becomes the error
// that a collector may log.
template <typename T>
R<T> err(const char* text) {
  return std::unexpected(std::string(text));
}

// Whole-machine readings chosen by the test.
class FakeSource final : public StatsSource {
 public:
  // Readings that start as errors let a test show the failure path simply by not setting them. The
  // lists below start as successful but empty instead.
  R<platform::CpuTimes> cpu = err<platform::CpuTimes>("no cpu");
  R<platform::VirtualMemory> mem = err<platform::VirtualMemory>("no mem");
  R<std::vector<platform::Partition>> parts = std::vector<platform::Partition>{};
  // Keyed by mount point. A mount point without an entry answers with an error, which is how a
  // test makes one file system unreadable while the others work.
  std::map<std::string, R<platform::DiskUsage>> usage;
  R<std::vector<platform::DiskIoCounters>> io = std::vector<platform::DiskIoCounters>{};
  // Has three states: an error is a failed query, an empty optional means the system keeps no
  // rates and the collector works them out from the counters, and a list holds ready-made rates.
  // The default is the empty optional, so tests take the counter path unless they set this.
  R<std::optional<std::vector<platform::DiskIoRates>>> rates =
      std::optional<std::vector<platform::DiskIoRates>>{};
  R<platform::NetCounters> net = err<platform::NetCounters>("no net");
  R<double> uptime = err<double>("no uptime");

  R<platform::CpuTimes> cpuTimes() override { return cpu; }
  R<platform::VirtualMemory> virtualMemory() override { return mem; }
  R<std::vector<platform::Partition>> partitions() override { return parts; }
  R<platform::DiskUsage> diskUsage(const std::string& mp) override {
    auto it = usage.find(mp);
    return it == usage.end() ? err<platform::DiskUsage>("statvfs failed") : it->second;
  }
  R<std::vector<platform::DiskIoCounters>> diskIoCounters() override { return io; }
  R<std::optional<std::vector<platform::DiskIoRates>>> diskIoRates() override { return rates; }
  R<platform::NetCounters> netCounters() override { return net; }
  R<double> uptimeSeconds() override { return uptime; }
};

// name -> value of a sample, asserting each name appears once.
std::map<std::string, double> values(const InputMetric& in, const std::string& prefix = {}) {
  std::map<std::string, double> out;
  for (const auto& m : in.Data) {
    if (m.MetricPrefix != prefix) continue;
    EXPECT_TRUE(out.emplace(m.MetricName, m.MetricValue).second) << m.MetricName;
  }
  return out;
}

// Keeps order and duplicates, so comparing against the result also pins the order in which metrics
// are reported.
std::vector<std::string> names(const InputMetric& in) {
  std::vector<std::string> out;
  for (const auto& m : in.Data) out.push_back(m.MetricName);
  return out;
}

// The guest argument has to be contained in user already, as the collector subtracts it from user
// and leaves it out of the total.
platform::CpuTimes cpuTimes(double user, double system, double idle, double guest = 0,
                            double iowait = 0) {
  platform::CpuTimes t;
  t.user = user;
  t.system = system;
  t.idle = idle;
  t.guest = guest;
  t.iowait = iowait;
  return t;
}

// Gives both directions the same figures and marks the counters as 64 bits wide, so a drop counts
// as a reset and not as a wrap.
platform::NetCounters netCounters(std::uint64_t bytes, std::uint64_t packets,
                                  std::uint64_t errs = 0, std::uint64_t drops = 0) {
  return {bytes, bytes, packets, packets, errs, errs, drops, drops, 64};
}

}  // namespace

// ---- CPU ----

TEST(CpuCollector, FirstCallYieldsNothingThenDifferences) {
  // The first reading only becomes the baseline. Its total is 100 + 50 + 800 + 50 = 1000, without
  // the 10 of guest time; the second total is 2000, so each share is taken of 1000.
  FakeSource src;
  CPUCollector c(src);
  src.cpu = cpuTimes(100, 50, 800, 10, 50);  // total 1000
  EXPECT_FALSE(c.Collect(1000));
  // +300 user of which 100 guest, +100 system, +500 idle, +100 iowait: total +1000.
  src.cpu = cpuTimes(400, 150, 1300, 110, 150);
  auto s = c.Collect(2000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Type, "cpu");
  EXPECT_EQ(s->CollectTime, 2000);
  EXPECT_EQ(names(*s),
            (std::vector<std::string>{"cpu_usage_user", "cpu_usage_system", "cpu_usage_idle",
                                      "cpu_usage_other", "cpu_usage"}));
  auto v = values(*s);
  EXPECT_DOUBLE_EQ(v["cpu_usage_user"], 20);  // (300 - 100) / 1000
  EXPECT_DOUBLE_EQ(v["cpu_usage_system"], 10);
  EXPECT_DOUBLE_EQ(v["cpu_usage_idle"], 50);
  // What user, system and idle leave over: 100 - 20 - 10 - 50 = 20, here the 100 of guest and the
  // 100 of iowait out of 1000.
  EXPECT_DOUBLE_EQ(v["cpu_usage_other"], 20);
  // Everything but idle, 100 - 50, so waiting for I/O counts as usage.
  EXPECT_DOUBLE_EQ(v["cpu_usage"], 50);
}

TEST(CpuCollector, FailedReadingKeepsTheBaseline) {
  FakeSource src;
  CPUCollector c(src);
  src.cpu = cpuTimes(0, 0, 100);
  EXPECT_FALSE(c.Collect(1));
  src.cpu = err<platform::CpuTimes>("unreadable");
  EXPECT_FALSE(c.Collect(2));
  src.cpu = cpuTimes(100, 0, 200);
  auto s = c.Collect(3);
  ASSERT_TRUE(s);
  // User rose by 100 and the total by 200 since the first reading. Had the failure cleared the
  // baseline to zeros, the result would be 100 / 300, about 33.
  EXPECT_DOUBLE_EQ(values(*s)["cpu_usage_user"], 50);  // against the first reading
}

TEST(CpuCollector, CountersGoingBackwardsSkipOneSampleAndRebase) {
  FakeSource src;
  CPUCollector c(src);
  src.cpu = cpuTimes(1000, 1000, 1000);
  EXPECT_FALSE(c.Collect(1));
  src.cpu = cpuTimes(500, 500, 500);  // processors went offline
  EXPECT_FALSE(c.Collect(2));
  // Measured from the lower reading of 500 each: user +100, idle +100, total +200. Against the
  // original 1000 each the counters would still be going backwards and no sample would come.
  src.cpu = cpuTimes(600, 500, 600);
  auto s = c.Collect(3);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(values(*s)["cpu_usage_user"], 50);
  // No time passed at all: nothing, never a division by zero.
  EXPECT_FALSE(c.Collect(4));
}

TEST(CpuUsage, OtherAndUsageAreClampedAtZero) {
  // Inconsistent readings where user + system + idle exceed the total.
  CPUStates last{};
  // The last field is the total and the one before it is idle. The parts add up to 60 + 30 + 20 =
  // 110 of 100, so the remainder of -10 is reported as 0, while usage is 100 - 20 = 80.
  CPUStates cur{60, 0, 30, 20, 100};
  auto m = cpuUsage(last, cur);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ((*m)[3].MetricValue, 0) << "cpu_usage_other";
  EXPECT_DOUBLE_EQ((*m)[4].MetricValue, 80);
  // An idle time of 150 out of 100 would make usage -50, which has to come out as 0.
  CPUStates idleOver{0, 0, 0, 150, 100};
  m = cpuUsage(last, idleOver);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ((*m)[4].MetricValue, 0) << "cpu_usage";
}

TEST(CpuUsage, TotalLeavesGuestOut) {
  // Ten different values make a wrongly included field visible: the first eight add up to 38, and
  // with the two guest fields it would be 55. Guest time is already part of the user and nice
  // times, so adding it would count it twice.
  platform::CpuTimes t{10, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_DOUBLE_EQ(cpuStatesOf(t).totalCPUTime, 10 + 1 + 2 + 3 + 4 + 5 + 6 + 7);
}

// ---- memory, load, process count ----

TEST(MemCollector, GigabytesAndPercent) {
  FakeSource src;
  MemCollector c(src);
  // The fake's memory reading is still an error, so no sample is made.
  EXPECT_FALSE(c.Collect(1));
  // Total, available and used percent. The figures agree with each other: 6 of 16 GiB in use is
  // 37.5 percent.
  src.mem = platform::VirtualMemory{16ull << 30, 10ull << 30, 37.5};
  auto s = c.Collect(5);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Type, "mem");
  EXPECT_EQ(names(*s), (std::vector<std::string>{"mem_available", "mem_usedPercent"}));
  EXPECT_DOUBLE_EQ(values(*s)["mem_available"], 10);
  EXPECT_DOUBLE_EQ(values(*s)["mem_usedPercent"], 37.5);
}

TEST(SimpleCollectors, LoadIsEmptyAndProcessCountCounts) {
  LoadCollector load;
  auto l = load.Collect(7);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Type, "load");
  EXPECT_EQ(l->CollectTime, 7);
  // A sample without metrics differs from no sample: type and time are still delivered.
  EXPECT_TRUE(l->Data.empty());

  FakeProcessSource procs;
  ProcStatusCollector count(procs);
  // No total has been set on the fake yet, and a count that cannot be read gives no sample instead
  // of a zero.
  EXPECT_FALSE(count.Collect(1));
  procs.total = std::size_t{321};
  auto c = count.Collect(2);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Type, "process_total");
  EXPECT_DOUBLE_EQ(values(*c)["proc_total_count"], 321);
}

// ---- disk ----

TEST(DiskCollector, UsageEveryCallRatesFromTheSecond) {
  FakeSource src;
  // The last field is the device name that links a mount point to its I/O counters, the second one
  // is the prefix its metrics carry.
  src.parts = std::vector<platform::Partition>{{"/dev/vda1", "/", "ext4", "vda1"},
                                               {"/dev/vdb", "/data", "xfs", "vdb"},
                                               {"/dev/gone", "/gone", "ext4", "gone"}};
  // The fields are total, free, used and percent, with sizes in bytes; the metrics come out in
  // GiB.
  src.usage["/"] = platform::DiskUsage{10ull << 30, 4ull << 30, 6ull << 30, 60};
  src.usage["/data"] = platform::DiskUsage{1ull << 40, 1ull << 39, 1ull << 39, 50};
  // "/gone" cannot be stat'ed: it contributes nothing, the others still report.
  src.io = std::vector<platform::DiskIoCounters>{{"vda1", 100, 200, 4096, 8192},
                                                 {"vdb", 10, 10, 1000, 1000}};
  DiskCollector c(src);

  auto first = c.Collect(10'000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "disk");
  // Two readable mount points with four usage metrics each. Rates need an earlier reading, so
  // there are none yet.
  ASSERT_EQ(first->Data.size(), 8u) << "usage only";
  auto root = values(*first, "/");
  EXPECT_DOUBLE_EQ(root["disk_total"], 10);
  EXPECT_DOUBLE_EQ(root["disk_free"], 4);
  EXPECT_DOUBLE_EQ(root["disk_used"], 6);
  EXPECT_DOUBLE_EQ(root["disk_usedPercent"], 60);
  EXPECT_DOUBLE_EQ(values(*first, "/data")["disk_total"], 1024);
  EXPECT_TRUE(values(*first, "/gone").empty());

  // Two seconds later: vda1 advanced, vdb's counters went backwards (device re-created).
  src.io = std::vector<platform::DiskIoCounters>{{"vda1", 110, 240, 4096 + 2048, 8192 + 81920},
                                                 {"vdb", 1, 1, 10, 10}};
  auto second = c.Collect(12'000);
  ASSERT_TRUE(second);
  // The order is by partition, usage before rates. The second group has no rates because vdb's
  // counters fell; vda1's rates are not affected by that.
  EXPECT_EQ(names(*second),
            (std::vector<std::string>{"disk_total", "disk_free", "disk_used", "disk_usedPercent",
                                      "disk_agt_read_bytes_rate", "disk_agt_read_requests_rate",
                                      "disk_agt_write_bytes_rate", "disk_agt_write_requests_rate",
                                      "disk_total", "disk_free", "disk_used", "disk_usedPercent"}));
  root = values(*second, "/");
  // The differences divided by the 2 s between the collection times: 2048 bytes read give 1024, 10
  // reads give 5, 81920 bytes written give 40960 and 40 writes give 20.
  EXPECT_DOUBLE_EQ(root["disk_agt_read_bytes_rate"], 1024);
  EXPECT_DOUBLE_EQ(root["disk_agt_read_requests_rate"], 5);
  EXPECT_DOUBLE_EQ(root["disk_agt_write_bytes_rate"], 40960);
  EXPECT_DOUBLE_EQ(root["disk_agt_write_requests_rate"], 20);

  // Back to normal for vdb: rates again against the re-created device's counters.
  src.io =
      std::vector<platform::DiskIoCounters>{{"vda1", 110, 240, 6144, 90112}, {"vdb", 3, 1, 10, 10}};
  auto third = c.Collect(13'000);
  ASSERT_TRUE(third);
  // From 1 to 3 reads in one second. This works only if the lower reading was stored as the new
  // baseline even though it produced no rates itself.
  EXPECT_DOUBLE_EQ(values(*third, "/data")["disk_agt_read_requests_rate"], 2);
  // An idle device reports 0. Since a missing name would also read as 0 here, this line alone does
  // not show that the metric is present.
  EXPECT_DOUBLE_EQ(values(*third, "/")["disk_agt_read_requests_rate"], 0);
}

TEST(DiskCollector, FailuresDegradeToLess) {
  FakeSource src;
  DiskCollector c(src);
  // Without a partition list there is nothing to report on, so the whole sample is dropped.
  // Further down, a list that is read but empty yields a sample without metrics.
  src.parts = err<std::vector<platform::Partition>>("mount table unreadable");
  EXPECT_FALSE(c.Collect(1));

  src.parts = std::vector<platform::Partition>{{"/dev/vda1", "/", "ext4", "vda1"}};
  src.usage["/"] = platform::DiskUsage{1ull << 30, 0, 1ull << 30, 100};
  src.io = err<std::vector<platform::DiskIoCounters>>("diskstats unreadable");
  auto s = c.Collect(2);
  ASSERT_TRUE(s) << "usage is reported without I/O data";
  EXPECT_EQ(s->Data.size(), 4u);

  src.parts = std::vector<platform::Partition>{};
  s = c.Collect(3);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Data.empty());
}

// Where the system keeps the rates (Windows), every call reports them as they are, from the
// first call on; a drive it has no rates for gets usage only, and a failed query costs the rates
// only.
TEST(DiskCollector, SystemRatesAreTakenAsTheyAre) {
  FakeSource src;
  src.parts =
      std::vector<platform::Partition>{{"C:", "C:", "NTFS", "C:"}, {"D:", "D:", "NTFS", "D:"}};
  src.usage["C:"] = platform::DiskUsage{100ull << 30, 40ull << 30, 60ull << 30, 60};
  src.usage["D:"] = platform::DiskUsage{10ull << 30, 5ull << 30, 5ull << 30, 50};
  // The counters fail here on purpose: the rates must arrive without them. The different error
  // text also tells the two queries apart in the log check below.
  src.io = err<std::vector<platform::DiskIoCounters>>("counters are not read where rates are kept");
  src.rates = std::optional(std::vector<platform::DiskIoRates>{{"C:", 3, 4, 1536, 2048}});
  DiskCollector c(src);

  auto first = c.Collect(1'000);
  ASSERT_TRUE(first);
  auto drive = values(*first, "C:");
  EXPECT_DOUBLE_EQ(drive["disk_agt_read_requests_rate"], 3);
  EXPECT_DOUBLE_EQ(drive["disk_agt_write_requests_rate"], 4);
  EXPECT_DOUBLE_EQ(drive["disk_agt_read_bytes_rate"], 1536);
  EXPECT_DOUBLE_EQ(drive["disk_agt_write_bytes_rate"], 2048);
  EXPECT_EQ(values(*first, "D:").size(), 4u) << "usage only: no rates for D:";

  src.rates = err<std::optional<std::vector<platform::DiskIoRates>>>("context deadline exceeded");
  // Has to exist before the second Collect, since the warning is logged during that call.
  testsupport::LogCapture logs;
  auto second = c.Collect(2'000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Data.size(), 8u) << "usage of both drives, no rates";
  EXPECT_TRUE(logs.has(spdlog::level::warn, "query IO counters err context deadline exceeded"));
}

TEST(DiskIo, RatesNeedTimeToPassAndHonourNames) {
  // Counters by device, then the collection time in milliseconds. Equal times leave no interval to
  // divide by, so no rates come out at all.
  DiskIoReading a{{{"sda", 0, 0, 0, 0}, {"sdb", 0, 0, 0, 0}}, 1000};
  DiskIoReading b{{{"sda", 10, 0, 0, 0}, {"sdb", 20, 0, 0, 0}, {"sdc", 5, 5, 5, 5}}, 1000};
  EXPECT_TRUE(ioRates(a, b, {}).byName.empty()) << "same time";
  // Now 5 s lie between the readings, so sdb's 20 reads become 4 per second. The empty name list
  // used next means no filter.
  b.collectTime = 6000;
  auto all = ioRates(a, b, {});
  ASSERT_EQ(all.byName.size(), 2u) << "sdc has no baseline yet";
  EXPECT_DOUBLE_EQ(all.byName["sdb"].DiskReadsPerSec, 4);
  // Names from the list are matched after trimming spaces and tabs, but then in full: a mere
  // prefix such as C: in C:x does not match.
  auto some = ioRates(a, b, {" sdb\t"});
  ASSERT_EQ(some.byName.size(), 1u);
  EXPECT_EQ(some.byName.begin()->first, "sdb");
  EXPECT_TRUE(StringsHas({"  C: "}, "C:"));
  EXPECT_FALSE(StringsHas({"C:x"}, "C:"));
}

// ---- network ----

TEST(NetCollector, FirstCallYieldsNothingThenRatesOverUptime) {
  FakeSource src;
  // The function supplies the fallback interval in seconds. It has no effect here, because both
  // uptimes can be read.
  NetCollector c(src, [] { return 60.0; });
  src.net = platform::NetCounters{1000, 2000, 10, 20, 0, 0, 0, 0, 64};
  src.uptime = 100.7;
  EXPECT_FALSE(c.Collect(1'000'000));
  src.net = platform::NetCounters{1000 + 8000, 2000 + 4000, 10 + 100, 20 + 40, 0, 0, 0, 0, 64};
  src.uptime = 110.2;  // whole seconds: 110 - 100 = 10, whatever the clock says
  auto s = c.Collect(1'000'500);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Type, "net");
  EXPECT_EQ(names(*s), (std::vector<std::string>{"net_bitSent", "net_bitRecv", "net_packetSent",
                                                 "net_packetRecv", "net_errin", "net_errout",
                                                 "net_dropin", "net_dropout"}));
  auto v = values(*s);
  // 8000 bytes in 10 s are 800 bytes, or 6400 bits, per second. Going by the collection times,
  // only half a second apart, the result would be twenty times as high.
  EXPECT_DOUBLE_EQ(v["net_bitSent"], 8000.0 / 10 * 8);
  EXPECT_DOUBLE_EQ(v["net_bitRecv"], 4000.0 / 10 * 8);
  EXPECT_DOUBLE_EQ(v["net_packetSent"], 10);
  EXPECT_DOUBLE_EQ(v["net_packetRecv"], 4);
}

TEST(NetRates, CounterDecreases) {
  // Bytes sent from `last` to `cur` over 10 s, by the width the platform counts in.
  struct Case {
    const char* what;
    int bits;
    double last, cur;
    std::optional<double> bytes;  // none: the pair is a reset and shows nothing
  };
  // In the first case the counter runs 296 up to 2^32 and 200 beyond it, 496 in total. The second
  // starts above 2^32, which a single 32-bit counter cannot hold, so it is a sum over interfaces
  // and adding 2^32 back would prove nothing.
  const Case cases[] = {
      {"32-bit wrap", 32, TWO_32 - 296, 200, 496},
      {"32-bit sum already past 2^32", 32, 5e9, 1e9, std::nullopt},
      {"64-bit: an interface went away below 2^32", 64, 3e9, 1e6, std::nullopt},
      {"64-bit: an interface went away past 2^32", 64, 5e10, 1e10, std::nullopt},
      {"64-bit rise", 64, 3e9, 3e9 + 5000, 5000},
  };
  for (const auto& k : cases) {
    platform::NetCounters counters;
    counters.counterBits = k.bits;
    // Built from counters so that the states carry the width under test. The byte values are then
    // written directly, which lets the table use doubles.
    NetStates last = netStatesOf(counters, 0, 0);
    NetStates cur = netStatesOf(counters, 10'000, 10);
    last.byteSent = k.last;
    cur.byteSent = k.cur;
    auto m = netRates(last, cur, 60);
    // An assertion and not an expectation, because the result is dereferenced below whenever bytes
    // are expected.
    ASSERT_EQ(m.has_value(), k.bytes.has_value()) << k.what;
    if (k.bytes) {
      EXPECT_DOUBLE_EQ((*m)[0].MetricValue, *k.bytes / 10 * 8) << k.what;
    }
  }
}

TEST(NetCollector, ResetOfAWideCounterIsNotAWrap) {
  // Summed counters drop when an interface goes away; on 64-bit counters that is never a wrap,
  // even while the sum is below 2^32.
  FakeSource src;
  NetCollector c(src, [] { return 60.0; });
  src.net = netCounters(3'000'000'000ull, 1000);
  EXPECT_FALSE(c.Collect(0));
  src.net = netCounters(1'000'000ull, 2000);
  // Treated as a wrap, the drop would look like 1,295,967,296 bytes sent within a minute. The
  // packets did rise, so one falling pair of counters is enough to withhold the whole sample.
  EXPECT_FALSE(c.Collect(60'000)) << "no phantom burst";
  src.net = netCounters(1'000'000ull + 6000, 2060);
  auto s = c.Collect(120'000);
  ASSERT_TRUE(s) << "the reading after the reset is the new baseline";
  // The fake has no uptime here, so the 60 s come from the collection times: 6000 / 60 * 8 = 800
  // bits per second.
  EXPECT_DOUBLE_EQ(values(*s)["net_bitSent"], 6000.0 / 60 * 8);
}

TEST(NetRates, ErrorAndDropPercentages) {
  NetStates last = netStatesOf(netCounters(0, 0), 0, 0);
  // No packets either way: 0 whatever the error counters did.
  NetStates cur = netStatesOf(netCounters(500, 0, 7, 9), 10'000, 10);
  auto m = netRates(last, cur, 60);
  ASSERT_TRUE(m);
  for (int i : {4, 5, 6, 7}) EXPECT_DOUBLE_EQ((*m)[i].MetricValue, 0) << (*m)[i].MetricName;

  // 200 packets each way, 4 errors and 10 drops each way, over 10 s.
  cur = netStatesOf(netCounters(500, 200, 4, 10), 10'000, 10);
  m = netRates(last, cur, 60);
  ASSERT_TRUE(m);
  // 4 errors on 200 packets are 2 percent; this is divided by the 10 s as well, giving 0.2. The
  // drops come to 0.5 in the same way.
  EXPECT_DOUBLE_EQ((*m)[4].MetricValue, 4.0 * 100 / 200 / 10);   // net_errin
  EXPECT_DOUBLE_EQ((*m)[5].MetricValue, 4.0 * 100 / 200 / 10);   // net_errout
  EXPECT_DOUBLE_EQ((*m)[6].MetricValue, 10.0 * 100 / 200 / 10);  // net_dropin
  EXPECT_DOUBLE_EQ((*m)[7].MetricValue, 10.0 * 100 / 200 / 10);  // net_dropout
}

TEST(NetRates, IntervalChoice) {
  struct Case {
    // Collection times are in milliseconds and uptimes in whole seconds, with -1 for an uptime
    // that is not known.
    std::int64_t lastTime, curTime, lastUp, curUp;
    double want;
  };
  const Case cases[] = {
      {0, 60'000, 100, 130, 30},   // both uptimes known: their difference
      {0, 60'000, -1, 130, 60},    // one unknown: the collection times
      {0, 60'000, 100, -1, 60},    //
      {5'000, 5'000, -1, -1, 10},  // equal times: the default
      {5'000, 4'000, -1, -1, 10},  // clock went back: the default
      {0, 2'000, 100, 100, 2},     // same uptime second: the clock, not a division by zero
  };
  for (const auto& k : cases) {
    NetStates a = netStatesOf({}, k.lastTime, k.lastUp);
    NetStates b = netStatesOf({}, k.curTime, k.curUp);
    // The counters are left empty because only the times decide the interval; the third argument
    // is the default used when neither pair of times helps.
    EXPECT_DOUBLE_EQ(netInterval(a, b, 10), k.want)
        << k.lastTime << " " << k.curTime << " " << k.lastUp << " " << k.curUp;
  }
}

TEST(NetCollector, MissingUptimeFallsBackToTheClockAndFailedReadKeepsState) {
  FakeSource src;
  NetCollector c(src, [] { return 10.0; });
  src.net = netCounters(0, 0);
  EXPECT_FALSE(c.Collect(0));
  src.net = err<platform::NetCounters>("unreadable");
  EXPECT_FALSE(c.Collect(30'000));
  src.net = netCounters(600, 6);
  auto s = c.Collect(60'000);
  ASSERT_TRUE(s);
  // The failed reading at 30 s must not move the baseline. Counted from there, 6 packets would
  // give 0.2 per second instead of 0.1.
  EXPECT_DOUBLE_EQ(values(*s)["net_packetSent"], 0.1) << "6 packets over 60 s";
}

// ---- monitored processes ----

namespace {

// The creation time matters as much as the PID: two readings belong together only if both agree,
// since a PID can be given to a new process.
platform::ProcessStat stat(int pid, double cpuSeconds, std::int64_t created,
                           std::uint64_t rss = 0) {
  return processtest::procStat(pid, cpuSeconds, created, rss);
}

using Kind = ProcessSample::Kind;

std::vector<Kind> kinds(const std::vector<ProcessSample>& got) {
  std::vector<Kind> out;
  for (const auto& g : got) out.push_back(g.kind);
  return out;
}

}  // namespace

TEST(ProcessCollector, AllProcessesShareOneWindow) {
  kymotest::LogCapture logs;
  FakeSource src;
  src.mem = platform::VirtualMemory{4ull << 30, 1ull << 30, 75};
  FakeProcessSource procs;
  // A PID whose status cannot be read, such as 9, is handled like one that is not running.
  procs.alive = {{42, true}, {7, false}, {8, true}, {9, err<bool>("status unreadable")},
                 {10, true}, {11, true}, {12, true}};
  // 8's name cannot be read; 12 ends between the question and its first reading.
  procs.names = {{42, "agent.exe"}, {10, "job"}, {11, "job"}, {12, "job"}};
  // 12 is left out so that it has a name but no first reading. 8 is listed although it must not be
  // asked for, as it has no name.
  procs.firstPass = std::vector<platform::ProcessStat>{stat(42, 10.0, 5000), stat(8, 1, 5000),
                                                       stat(10, 1, 5000), stat(11, 5, 5000)};
  // 10 ends during the window; PID 11 now names a newer process.
  procs.secondPass = std::vector<platform::ProcessStat>{stat(42, 10.5, 5000, 1ull << 30),
                                                        stat(8, 1, 5000), stat(11, 0.1, 9000)};
  ManualClock clock;
  ProcessCollector c(src, procs, clock, 1000ms, 3000ms);

  auto got = c.Collect({42, 7, 8, 9, 10, 11, 12}, 99);
  EXPECT_EQ(clock.waits(), (std::vector<Steady::duration>{1000ms})) << "one window for all";
  EXPECT_EQ(procs.seconds, 1);
  // Results follow the order of the requested PIDs. Sampled says that the process was found, not
  // that a sample exists: 8, 10, 11 and 12 have this kind and still carry none.
  ASSERT_EQ(kinds(got), (std::vector<Kind>{Kind::Sampled, Kind::Absent, Kind::Sampled, Kind::Absent,
                                           Kind::Sampled, Kind::Sampled, Kind::Sampled}));
  ASSERT_TRUE(got[0].sample);
  EXPECT_EQ(got[0].sample->Type, "process");
  EXPECT_EQ(got[0].sample->CollectTime, 99);
  const std::string prefix = "1d719e29bbb42884bd75bd8e399b40ea";  // MD5 of "agent.exe42"
  EXPECT_EQ(GenerateHashID("agent.exe", 42), prefix);
  EXPECT_EQ(names(*got[0].sample), (std::vector<std::string>{"proc_cpu", "proc_mem"}));
  auto v = values(*got[0].sample, prefix);
  EXPECT_DOUBLE_EQ(v["proc_cpu"], 50) << "0.5 CPU seconds in one second";
  // 1 GiB resident out of 4 GiB total. The resident size is taken from the second pass; the first
  // one left it at 0.
  EXPECT_DOUBLE_EQ(v["proc_mem"], 25);
  for (std::size_t j : {2u, 4u, 5u, 6u}) EXPECT_FALSE(got[j].sample) << j;
  // One call for the whole group, without the absent 7 and 9 and the nameless 8.
  EXPECT_EQ(procs.firstOfs, (std::vector<std::vector<int>>{{42, 10, 11, 12}}))
      << "no CPU readings without a name";
  EXPECT_TRUE(logs.has("get process name error no such process")) << logs.dump();
  EXPECT_TRUE(logs.has("get process cpu percent error process 12 could not be read"))
      << logs.dump();
  EXPECT_TRUE(logs.has("get process cpu percent error process 10 ended during the measurement"))
      << logs.dump();
  EXPECT_TRUE(logs.has("get process cpu percent error process 11 ended during the measurement"))
      << logs.dump();

  // Nobody there: nothing to read or wait for.
  got = c.Collect({7, 9}, 100);
  // The wait and first-pass counts below are unchanged from the first Collect, so a list with
  // nobody alive costs no window.
  EXPECT_EQ(kinds(got), (std::vector<Kind>{Kind::Absent, Kind::Absent}));
  EXPECT_EQ(clock.waits().size(), 1u);
  EXPECT_EQ(procs.firstOfs.size(), 1u);
}

TEST(ProcessCollector, SecondReadingPastTheLimitIsLate) {
  kymotest::LogCapture logs;
  FakeSource src;
  src.mem = platform::VirtualMemory{4ull << 30, 1ull << 30, 75};
  FakeProcessSource procs;
  procs.alive = {{1, true}, {2, true}, {3, true}};
  procs.names = {{1, "a"}, {2, "b"}, {3, "c"}};
  procs.firstPass =
      std::vector<platform::ProcessStat>{stat(1, 0, 5000), stat(2, 0, 5000), stat(3, 0, 5000)};
  procs.secondPass =
      std::vector<platform::ProcessStat>{stat(1, 1, 5000), stat(2, 1, 5000), stat(3, 1, 5000)};
  // The second pass takes `slow`.
  std::chrono::milliseconds slow{};
  ManualClock clock;
  // Moves the clock from within the second pass. The variable is captured by reference, so
  // assigning it later changes the delay for the next Collect.
  procs.onSecond = [&] { clock.advance(slow); };
  ProcessCollector c(src, procs, clock, 1000ms, 3000ms);

  // Window and slow pass together within the limit: samples over the longer interval.
  slow = 1500ms;
  auto got = c.Collect({1, 2, 3}, 5);
  ASSERT_EQ(kinds(got), (std::vector<Kind>{Kind::Sampled, Kind::Sampled, Kind::Sampled}));
  ASSERT_TRUE(got[0].sample);
  // One CPU second over the 2.5 s that really passed, 1000 ms of window plus 1500 ms of slow pass,
  // is 40 percent. Dividing by the nominal window would report 100.
  EXPECT_DOUBLE_EQ(values(*got[0].sample, GenerateHashID("a", 1))["proc_cpu"], 100 / 2.5);
  EXPECT_EQ(logs.count("collect processes metrics timeout"), 0u);

  // Past the limit: every process of the pass is late and adds nothing.
  slow = 2500ms;
  got = c.Collect({1, 2, 3}, 6);
  EXPECT_EQ(kinds(got), (std::vector<Kind>{Kind::Late, Kind::Late, Kind::Late}));
  for (const auto& g : got) EXPECT_FALSE(g.sample);
  for (int pid : {1, 2, 3}) {
    EXPECT_TRUE(logs.has("collect processes metrics timeout(PID:" + std::to_string(pid) + ")"))
        << logs.dump();
  }

  // The limit passed during the window itself: the second pass is not made.
  slow = 0ms;
  // Remembered because the earlier calls already made second passes; the check is that this number
  // stays the same.
  const int passes = procs.seconds;
  // The window of 3500 ms is longer than the limit by itself, so the result is known to be late
  // before a second reading is taken.
  ProcessCollector overlong(src, procs, clock, 3500ms, 3000ms);
  got = overlong.Collect({1, 2, 3}, 7);
  EXPECT_EQ(kinds(got), (std::vector<Kind>{Kind::Late, Kind::Late, Kind::Late}));
  EXPECT_EQ(procs.seconds, passes);

  // Memory unreadable: the processes exist, their samples are none.
  src.mem = err<platform::VirtualMemory>("meminfo unreadable");
  got = c.Collect({1, 2, 3}, 8);
  EXPECT_EQ(kinds(got), (std::vector<Kind>{Kind::Sampled, Kind::Sampled, Kind::Sampled}));
  for (const auto& g : got) EXPECT_FALSE(g.sample);
  // The message is logged once per process, although the memory reading is shared.
  EXPECT_EQ(logs.count("get process memory percent error meminfo unreadable"), 3u);
}

TEST(ProcessCollector, FailedPassesLeaveTheSamplesNone) {
  kymotest::LogCapture logs;
  FakeSource src;
  src.mem = platform::VirtualMemory{4ull << 30, 1ull << 30, 75};
  FakeProcessSource procs;
  procs.alive = {{1, true}, {2, true}};
  procs.names = {{1, "a"}, {2, "b"}};
  procs.firstPass = err<std::vector<platform::ProcessStat>>("first pass refused");
  ManualClock clock;
  ProcessCollector c(src, procs, clock, 1000ms, 3000ms);
  auto got = c.Collect({1, 2}, 5);
  EXPECT_EQ(kinds(got), (std::vector<Kind>{Kind::Sampled, Kind::Sampled}));
  for (const auto& g : got) EXPECT_FALSE(g.sample);
  // With no first reading there is nothing to compare with, so the window is skipped.
  EXPECT_TRUE(clock.waits().empty()) << "nothing to measure";
  EXPECT_EQ(logs.count("get process cpu percent error first pass refused"), 2u);

  procs.firstPass = std::vector<platform::ProcessStat>{stat(1, 0, 5000), stat(2, 0, 5000)};
  procs.secondPass = err<std::vector<platform::ProcessStat>>("second pass refused");
  // Here the window is waited out and the failure comes afterwards. It is reported for each of the
  // two processes, just as in the first pass.
  got = c.Collect({1, 2}, 6);
  EXPECT_EQ(kinds(got), (std::vector<Kind>{Kind::Sampled, Kind::Sampled}));
  for (const auto& g : got) EXPECT_FALSE(g.sample);
  EXPECT_EQ(logs.count("get process cpu percent error second pass refused"), 2u);
}

TEST(ProcessCollector, StopDuringTheWindowAbandonsTheSample) {
  FakeSource src;
  src.mem = platform::VirtualMemory{4ull << 30, 1ull << 30, 75};
  FakeProcessSource procs;
  procs.alive = {{1, true}};
  procs.names = {{1, "a"}};
  procs.firstPass = std::vector<platform::ProcessStat>{stat(1, 0, 5000)};
  procs.secondPass = std::vector<platform::ProcessStat>{stat(1, 1, 5000)};
  std::stop_source stop;
  // Requested before Collect starts, so the stop is already pending when the window begins.
  stop.request_stop();
  ManualClock clock;
  ProcessCollector c(src, procs, clock, 1000ms, 3000ms);
  auto got = c.Collect({1}, 5, stop.get_token());
  // The process is alive, yet the abandoned measurement reports it as Absent, so this kind does
  // not by itself prove that a process is gone.
  EXPECT_EQ(kinds(got), (std::vector<Kind>{Kind::Absent}));
  EXPECT_EQ(clock.waits().size(), 1u);
  EXPECT_EQ(procs.seconds, 0) << "no second reading";
}

// ---- counted command lines ----

TEST(SpeProcCount, CountsPerFragment) {
  FakeProcessSource src;
  // Matching is by substring and respects case: nginx is found in 1 and 2 but not in 5.
  src.all = std::vector<platform::ProcessCmdline>{
      {1, "/usr/sbin/nginx -g daemon off;"},
      {2, "nginx: worker process"},
      {3, "/usr/bin/python3 app.py"},
      {4, ""},  // kernel thread: counts for nothing, even for an empty fragment
      {5, "NGINX upper case"},
  };
  SpeProcCountCollector c(src, {"nginx", "python", "nginx", "absent"});
  auto s = c.Collect(77);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Type, "cmdline");
  ASSERT_EQ(s->Data.size(), 3u) << "one metric per distinct fragment";
  std::map<std::string, const Metric*> by;
  // The pointers lead into the sample's own data, so the sample has to outlive the map and stay
  // unchanged.
  for (const auto& m : s->Data) by[m.CustomProcName] = &m;
  // Two matching command lines times two listings. The repeated fragment adds to one metric
  // instead of creating a second.
  EXPECT_DOUBLE_EQ(by["nginx"]->MetricValue, 4) << "listed twice: each match counts twice";
  EXPECT_DOUBLE_EQ(by["python"]->MetricValue, 1);
  // A fragment without a match is still reported, with 0.
  EXPECT_DOUBLE_EQ(by["absent"]->MetricValue, 0);
  EXPECT_EQ(by["nginx"]->MetricName, "proc_specified_count");
  EXPECT_EQ(by["nginx"]->MetricPrefix, "ee434023cf89d7dfb21f63d64f0f9d74");  // MD5 of "nginx"

  // An empty fragment is contained in every command line; the result is 4 of 5 because the empty
  // command line of process 4 is skipped.
  EXPECT_EQ(countCmdlines({""}, *src.all)[0].MetricValue, 4);
}

TEST(SpeProcCount, EmptyListOrFailedListingYieldsNothing) {
  FakeProcessSource src;
  src.all = std::vector<platform::ProcessCmdline>{{1, "x"}};
  // The process listing works here, so it is the empty fragment list alone that suppresses the
  // sample.
  EXPECT_FALSE(SpeProcCountCollector(src, {}).Collect(1));
  src.all = err<std::vector<platform::ProcessCmdline>>("unreadable");
  EXPECT_FALSE(SpeProcCountCollector(src, {"x"}).Collect(1));
}

// ---- the list, with injected and with real readings ----

TEST(CollectorList, SixCollectorsInOrder) {
  FakeSource src;
  src.cpu = cpuTimes(0, 0, 100);
  src.mem = platform::VirtualMemory{1ull << 30, 1ull << 29, 50};
  src.net = netCounters(0, 0);
  FakeProcessSource procs;
  procs.total = std::size_t{3};
  auto list = collectorList(src, procs, [] { return 60.0; });
  ASSERT_EQ(list.size(), 6u);
  std::vector<std::string> first;
  // The first round sets the baselines for cpu and net, which therefore give no sample. Disk does
  // give one, as the fake's empty partition list is a successful reading.
  for (auto& c : list) {
    auto s = c->Collect(1000);
    first.push_back(s ? s->Type : "none");
  }
  EXPECT_EQ(first,
            (std::vector<std::string>{"none", "mem", "disk", "none", "load", "process_total"}));
  src.cpu = cpuTimes(10, 0, 190);
  src.net = netCounters(100, 1);
  std::vector<std::string> second;
  // A missing sample is replaced by a default one, whose type would not match the expected name,
  // so the comparison fails instead of dereferencing nothing.
  for (auto& c : list) second.push_back(c->Collect(61'000).value_or(InputMetric{}).Type);
  EXPECT_EQ(second,
            (std::vector<std::string>{"cpu", "mem", "disk", "net", "load", "process_total"}));
}

TEST(CollectorList, RealMachineGivesSaneSamples) {
  auto list = collectorList(agent::process::systemStatsSource(),
                            agent::process::systemProcessSource(), [] { return 60.0; });
  // An invented time in milliseconds. CPU shares do not depend on it, as they come from the
  // counters alone, but it has to advance for rates to have an interval.
  std::int64_t t = 1'700'000'000'000;
  for (auto& c : list) c->Collect(t);
  // The CPU counters move in clock ticks; collect until they have.
  std::map<std::string, InputMetric> got;
  ASSERT_TRUE(kymotest::waitUntil(
      [&] {
        t += 20;
        // Each attempt starts afresh, so the samples checked below all come from the round in
        // which the CPU counters had moved.
        got.clear();
        for (auto& c : list) {
          if (auto s = c->Collect(t)) got[s->Type] = *s;
        }
        return got.count("cpu") > 0;
      },
      5s));
  for (const auto& m : got["cpu"].Data) {
    EXPECT_GE(m.MetricValue, 0) << m.MetricName;
    // The small margin allows for floating-point rounding in the percentages.
    EXPECT_LE(m.MetricValue, 100.0001) << m.MetricName;
  }
  EXPECT_GT(values(got["mem"])["mem_available"], 0);
  EXPECT_GT(values(got["process_total"])["proc_total_count"], 0);
  ASSERT_TRUE(got.count("net"));
  for (const auto& m : got["net"].Data) EXPECT_GE(m.MetricValue, 0) << m.MetricName;
  ASSERT_TRUE(got.count("disk"));
  for (const auto& m : got["disk"].Data) EXPECT_GE(m.MetricValue, 0) << m.MetricName;
}

TEST(ProcessCollectorReal, MeasuresThisProcess) {
  // A real clock is used here, so the 50 ms window is actually waited for; it is kept short for
  // that reason.
  ProcessCollector c(agent::process::systemStatsSource(), agent::process::systemProcessSource(),
                     agent::runtime::systemClock(), 50ms, 3000ms);
  auto got = c.Collect({::getpid()}, 1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].kind, ProcessSample::Kind::Sampled);
  ASSERT_TRUE(got[0].sample);
  const auto& s = *got[0].sample;
  ASSERT_EQ(s.Data.size(), 2u);
  // CPU use may well be 0, since the process mostly waits during the window. Memory, the second
  // metric, has to be above 0 for a running process.
  EXPECT_GE(s.Data[0].MetricValue, 0);
  EXPECT_GT(s.Data[1].MetricValue, 0);
  EXPECT_LT(s.Data[1].MetricValue, 100);
}
