// CPU use between two readings, and the machine's processes behind the one interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/process/cpu_use.h"
#include "core/process/process_source.h"
#include "unit/process/fake_process_source.h"

namespace process = agent::process;
namespace platform = agent::platform;
using processtest::procStat;

TEST(ProcessCpuUse, PercentOfOneProcessorBetweenTwoReadings) {
  struct Case {
    const char* what;
    platform::ProcessStat before, after;
    double interval;
    double want;  // NaN: fails
  };
  // Serves both as the mark for an expected failure and as the invalid interval in one of the
  // rows.
  const double FAIL = std::numeric_limits<double>::quiet_NaN();
  // The third procStat argument is the creation time. In the first row (40 - 10) / 60 gives 50 %;
  // two processors can reach 200, since the figure is relative to one processor and not capped.
  const Case cases[] = {
      {"30 s of CPU in 60 s", procStat(7, 10, 100), procStat(7, 40, 100), 60, 50},
      {"two busy processors", procStat(7, 10, 100), procStat(7, 130, 100), 60, 200},
      {"idle", procStat(7, 10, 100), procStat(7, 10, 100), 60, 0},
      {"PID reused", procStat(7, 10, 100), procStat(7, 40, 200), 60, FAIL},
      {"another PID", procStat(7, 10, 100), procStat(8, 40, 100), 60, FAIL},
      {"no interval", procStat(7, 10, 100), procStat(7, 40, 100), 0, FAIL},
      {"negative interval", procStat(7, 10, 100), procStat(7, 40, 100), -1, FAIL},
      {"interval not a number", procStat(7, 10, 100), procStat(7, 40, 100), FAIL, FAIL},
      {"CPU time backwards", procStat(7, 40, 100), procStat(7, 10, 100), 60, FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = process::cpuPercent(c.before, c.after, c.interval);
    // NaN never equals itself, so the failing rows must be found with isnan and not by comparison.
    if (std::isnan(c.want)) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_DOUBLE_EQ(*got, c.want);
    }
  }
  // A changed creation time under the same PID means the first process is gone, so the error says
  // it ended.
  EXPECT_EQ(process::cpuPercent(procStat(7, 10, 100), procStat(7, 40, 200), 60).error().message(),
            "process 7 ended during the measurement");
}

TEST(ProcessCpuUse, RankingMatchesByPidAndCreationTime) {
  // The fourth value is the CPU time and the last the creation time. The two lists are ordered
  // differently, so matching by position would pair the wrong processes.
  std::vector<platform::ProcessStat> before = {
      {30, 1, "c", 10, 0, 100},   {10, 1, "a", 1, 0, 100},       {20, 1, "b", 5, 0, 100},
      {40, 1, "gone", 1, 0, 100}, {50, 1, "reused", 50, 0, 100}, {70, 1, "backwards", 9, 0, 100}};
  std::vector<platform::ProcessStat> after = {
      {10, 1, "a", 31, 0, 100},     {20, 1, "b", 5, 0, 100},     {30, 1, "c", 16, 0, 100},
      {50, 1, "reused", 1, 0, 999}, {60, 1, "new", 100, 0, 100}, {70, 1, "backwards", 8, 0, 100},
  };
  // Three processes remain: a used 30 s, c 6 s and b none. The others drop out: one has no second
  // reading, one no first, one a new creation time and one a falling CPU time.
  auto r = process::rankByCpu(before, after, 60);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].pid, 10);
  EXPECT_DOUBLE_EQ(r[0].cpu, 50);  // 30 s of CPU in 60 s
  EXPECT_EQ(r[0].name, "a");
  EXPECT_EQ(r[0].createTimeMs, 100);
  EXPECT_EQ(r[1].pid, 30);
  EXPECT_DOUBLE_EQ(r[1].cpu, 10);
  EXPECT_EQ(r[2].pid, 20);
  EXPECT_DOUBLE_EQ(r[2].cpu, 0);
  // A zero interval gives an empty ranking here, where cpuPercent reports an error.
  EXPECT_TRUE(process::rankByCpu(before, after, 0).empty());
}
