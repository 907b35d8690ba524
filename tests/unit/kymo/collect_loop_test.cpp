// The collection loop's pass, driven with scripted collectors and a chosen clock (the run over the
// machine's own processes is in tests/unit/linux/collect_loop_real_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/kymo/aggregate/window.h"
#include "core/kymo/config/kymo_config.h"
#include "core/kymo/report/collect.h"
#include "core/process/process_source.h"
#include "core/process/stats_source.h"
#include "unit/kymo/kymo_test_util.h"
#include "unit/kymo/report_test_util.h"

using namespace agent::kymo;
using namespace reporttest;
using agent::kymo::aggregate::WindowTable;
using kymotest::LogCapture;
using model::InputMetric;
using namespace std::chrono_literals;

namespace {

using Script = std::function<std::optional<InputMetric>(int call, std::int64_t now)>;

// The script gets the number of the call, starting at 0, so it can answer differently on a chosen
// tick.
class FakeCollector final : public collectors::CollectorInterface {
 public:
  explicit FakeCollector(Script s) : script_(std::move(s)) {}
  std::optional<InputMetric> Collect(std::int64_t now) override { return script_(calls_++, now); }

 private:
  Script script_;
  int calls_ = 0;
};

// A collector of `type` giving one metric `name` = `value`, except on the calls in `missing`.
report::CollectorPtr constant(std::string type, std::string name, double value,
                              std::vector<int> missing = {}, int* calls = nullptr) {
  // Captures by copy, which for calls copies only the pointer: the counter must outlive the
  // collector.
  return std::make_unique<FakeCollector>(
      [=](int call, std::int64_t now) -> std::optional<InputMetric> {
        // Counted before the check for missing calls, so a call that gives nothing counts too.
        if (calls) ++*calls;
        if (std::find(missing.begin(), missing.end(), call) != missing.end()) return std::nullopt;
        return InputMetric{now, type, {{name, value}}};
      });
}

// Configuration, collectors and captured outputs of one loop.
struct LoopHarness {
  // Copied afresh each time the loop asks for the configuration, so a test can change it between
  // two ticks.
  config::KYMOConfig cfg;
  bool detail = false;
  int cpuCalls = 0;
  std::vector<InputMetric> details;
  std::vector<WindowTable> windows;
  std::vector<std::vector<std::string>> cmdlineLists;
  // The monitored processes' samples of a tick, by PID; none of them exists by default.
  std::function<collectors::ProcessSample(int pid, std::int64_t now)> process =
      [](int, std::int64_t) { return collectors::ProcessSample{}; };
  // One list for each call of the sampler, which shows that the processes are sampled together and
  // in which order.
  std::vector<std::vector<int>> sampledPids;

  // The six system collectors; cpu and net give nothing on their first call.
  report::CollectDeps deps(std::vector<int> memMissing = {}) {
    // The order of these collectors is the order of the window's rows: cpu 0, mem 1, disk 2, net
    // 3, load 4 and process_total 5. The callbacks keep a pointer to this harness, so it must
    // outlive the loop and stay in place.
    report::CollectDeps d;
    d.collectors.push_back(constant("cpu", "cpu_usage", 50, {0}, &cpuCalls));
    d.collectors.push_back(constant("mem", "mem_usedPercent", 30, memMissing));
    d.collectors.push_back(constant("disk", "disk_usedPercent", 70));
    d.collectors.push_back(constant("net", "net_bitSent", 800, {0}));
    // A sample without any metric, which is different from no sample at all.
    d.collectors.push_back(std::make_unique<FakeCollector>([](int, std::int64_t now) {
      return InputMetric{now, "load", {}};
    }));
    d.collectors.push_back(constant("process_total", "proc_total_count", 99));
    d.sampleProcesses = [this](const std::vector<int>& pids, std::int64_t now,
                               std::stop_token stop) {
      // Noted before the stop is looked at, so a stopped tick still shows that the sampler was
      // called. The result has one entry for each PID even then.
      sampledPids.push_back(pids);
      std::vector<collectors::ProcessSample> out(pids.size());
      if (stop.stop_requested()) return out;
      for (std::size_t j = 0; j < pids.size(); ++j) out[j] = process(pids[j], now);
      return out;
    };
    // One collector serves the whole list and returns one data entry for each name; the loop
    // spreads them over separate rows.
    d.newCmdlineCollector = [this](std::vector<std::string> list) {
      cmdlineLists.push_back(list);
      return std::make_unique<FakeCollector>([list](int, std::int64_t now) {
        InputMetric out{now, "cmdline", {}};
        for (const auto& f : list) out.Data.push_back({"proc_specified_count", 1, "h-" + f, f});
        return std::optional<InputMetric>(out);
      });
    };
    d.kymoConfig = [this] { return std::make_shared<const config::KYMOConfig>(cfg); };
    d.detailMonitorEnable = [this] { return detail; };
    d.sendDetail = [this](InputMetric m) { details.push_back(std::move(m)); };
    d.closeWindow = [this](WindowTable w) { windows.push_back(std::move(w)); };
    return d;
  }
};

}  // namespace

// With one sample to a window each tick closes one. The first window therefore has nothing from
// cpu and net, whose first call gives no sample.
TEST(KymoCollectLoop, OneSampleWindowsStartWithoutCpuAndNetwork) {
  LoopHarness h;
  report::MetricCollectLoop loop(h.deps(), 1);
  loop.tick(T0);
  loop.tick(T0 + 60000);
  ASSERT_EQ(h.windows.size(), 2u);
  EXPECT_TRUE(h.details.empty()) << "no detail posts without detail monitoring";

  auto first = aggregate::aggregateWindow(h.windows[0]);
  EXPECT_FALSE(hasMetric(first, "cpu_usage"));
  EXPECT_FALSE(hasMetric(first, "net_bitSent"));
  EXPECT_TRUE(hasMetric(first, "mem_usedPercent"));
  EXPECT_TRUE(hasMetric(first, "proc_total_count"));
  // The aggregated time is T0_MINUTE although the tick was at T0.
  EXPECT_EQ(first.CollectTime, T0_MINUTE);

  auto second = aggregate::aggregateWindow(h.windows[1]);
  EXPECT_TRUE(hasMetric(second, "cpu_usage"));
  EXPECT_TRUE(hasMetric(second, "net_bitSent"));
  EXPECT_EQ(second.CollectTime, T0_MINUTE + 60000);
  EXPECT_EQ(loop.counter(), 0);
  EXPECT_EQ(loop.window().size(), 6u) << "a fresh table after each window";
}

TEST(KymoCollectLoop, DetailWindowsOfSixPostEveryTick) {
  LoopHarness h;
  h.detail = true;
  // Memory gives nothing on the second tick, while cpu and net give nothing on the first. The test
  // sets these two kinds of gap against each other.
  report::MetricCollectLoop loop(h.deps(/*memMissing=*/{1}), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(h.windows.empty());
    loop.tick(T0 + i * 10000);
  }
  ASSERT_EQ(h.details.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(h.details[i].CollectTime, T0 + i * 10000);
  EXPECT_FALSE(hasMetric(h.details[0], "cpu_usage"));
  EXPECT_TRUE(hasMetric(h.details[1], "cpu_usage"));
  EXPECT_FALSE(hasMetric(h.details[1], "mem_usedPercent"));

  ASSERT_EQ(h.windows.size(), 1u);
  const auto& window = h.windows[0];
  // A missing sample still takes an entry, so each row has one for each tick and the average
  // divides by six.
  for (std::size_t row = 0; row < 6; ++row) EXPECT_EQ(window[row].size(), 6u) << row;
  auto all = aggregate::aggregateWindow(window);
  // The gap at the start removes the metric altogether, although five samples of 50 follow. The
  // gap in memory's second sample only lowers the average: 5 * 30 / 6 = 25.
  EXPECT_FALSE(hasMetric(all, "cpu_usage")) << "the first CPU sample was none";
  EXPECT_EQ(valuesOf(all)["mem_usedPercent"], 25) << "five samples of 30 over six";
  EXPECT_EQ(valuesOf(all)["net_bitSent"], 0) << "net's first sample was none too";
  // Looking up an absent name also gives 0, so this line is what shows that the metric is missing
  // and not zero.
  EXPECT_FALSE(hasMetric(all, "net_bitSent"));
}

TEST(KymoCollectLoop, TicksWhileDisabledAreIgnored) {
  LoopHarness h;
  h.detail = true;
  report::MetricCollectLoop loop(h.deps(), 6);
  // Four of the six samples. The two disabled ticks add none, so the window closes with the ticks
  // at 60 and 70 s.
  for (int i = 0; i < 4; ++i) loop.tick(T0 + i * 10000);
  h.cfg.Enable = false;
  loop.tick(T0 + 40000);
  loop.tick(T0 + 50000);
  EXPECT_EQ(loop.counter(), 4) << "two disabled ticks do not close the window";
  EXPECT_TRUE(h.windows.empty());
  EXPECT_EQ(h.details.size(), 4u);
  EXPECT_EQ(h.cpuCalls, 4) << "nothing is collected while disabled";
  h.cfg.Enable = true;
  loop.tick(T0 + 60000);
  loop.tick(T0 + 70000);
  EXPECT_EQ(h.windows.size(), 1u);
}

// The detail switch is read at each tick: the first of three ticks posts nothing, the other two
// do, and all three close their window.
TEST(KymoCollectLoop, DetailSwitchedOnLaterPostsEachOneSampleWindowToo) {
  LoopHarness h;
  report::MetricCollectLoop loop(h.deps(), 1);
  loop.tick(T0);
  h.detail = true;
  loop.tick(T0 + 60000);
  loop.tick(T0 + 120000);
  EXPECT_EQ(h.windows.size(), 3u);
  ASSERT_EQ(h.details.size(), 2u);
  EXPECT_EQ(h.details[0].CollectTime, T0 + 60000);
}

namespace {

using Kind = collectors::ProcessSample::Kind;

// The value is the PID and the label is p with the PID, so PID 100 is found under p100proc_cpu
// with the value 100.
collectors::ProcessSample sampled(int pid, std::int64_t now) {
  return {Kind::Sampled,
          InputMetric{now, "process", {{"proc_cpu", double(pid), "p" + std::to_string(pid)}}}};
}

}  // namespace

// Covers the four results a process can give in one tick: a sample, no such process, a process
// whose sample failed, and a sample that came too late. Only the first and the third add an entry
// to the row.
TEST(KymoCollectLoop, MonitoredProcessesAddOneEntryPerTickWhileTheyExist) {
  LoopHarness h;
  h.detail = true;
  h.cfg.EnableProcessList = {{"a", 100}, {"gone", 200}, {"none", 300}, {"slow", 400}};
  // Captured by reference, so that PID 400 is late on the first tick and sampled on the second.
  int tick = 0;
  h.process = [&tick](int pid, std::int64_t now) -> collectors::ProcessSample {
    switch (pid) {
      case 100:
        return sampled(pid, now);
      case 300:
        return {Kind::Sampled, std::nullopt};  // exists, but its sample failed
      case 400:
        return tick == 0 ? collectors::ProcessSample{Kind::Late, std::nullopt} : sampled(pid, now);
      default:
        return {};
    }
  };
  report::MetricCollectLoop loop(h.deps(), 6);
  // The rows for processes exist from the start, after the six system rows and in the order of the
  // list: row 6 is PID 100 and row 9 is PID 400.
  ASSERT_EQ(loop.window().size(), 6u + 4u);

  loop.tick(T0);
  ASSERT_EQ(h.sampledPids.size(), 1u);
  EXPECT_EQ(h.sampledPids[0], (std::vector<int>{100, 200, 300, 400})) << "all at once, in order";
  const auto& w = loop.window();
  EXPECT_EQ(w[6].size(), 1u);
  EXPECT_EQ(w[7].size(), 0u) << "a process that does not exist adds nothing";
  ASSERT_EQ(w[8].size(), 1u) << "a process without a sample adds an empty entry";
  EXPECT_FALSE(w[8][0].has_value());
  EXPECT_EQ(w[9].size(), 0u) << "a late sample adds nothing";
  ASSERT_EQ(h.details.size(), 1u);
  EXPECT_EQ(valuesOf(h.details[0])["p100proc_cpu"], 100);
  // Uses count because the [] lookup would give 0 for an absent name and hide the difference.
  EXPECT_EQ(valuesOf(h.details[0]).count("p400proc_cpu"), 0u);

  tick = 1;
  loop.tick(T0 + 10000);
  EXPECT_EQ(loop.window()[6].size(), 2u);
  EXPECT_EQ(loop.window()[9].size(), 1u) << "only the second tick's sample";
  EXPECT_EQ(valuesOf(h.details[1])["p400proc_cpu"], 400);
}

// The stop is already requested, yet the sampler is called once. What it returns is dropped: the
// counter stays at 0, no detail is posted and the process row stays empty.
TEST(KymoCollectLoop, StopDuringProcessSamplingAbandonsTheTick) {
  LoopHarness h;
  h.detail = true;
  h.cfg.EnableProcessList = {{"a", 100}};
  h.process = sampled;
  report::MetricCollectLoop loop(h.deps(), 6);
  std::stop_source stop;
  stop.request_stop();
  loop.tick(T0, stop.get_token());
  EXPECT_EQ(h.sampledPids.size(), 1u);
  EXPECT_EQ(loop.counter(), 0);
  EXPECT_TRUE(h.details.empty());
  EXPECT_TRUE(loop.window()[6].empty());
}

TEST(KymoCollectLoop, WindowEndCountsCommandLinesAndTakesTheNewProcessList) {
  LogCapture logs;
  LoopHarness h;
  h.cfg.EnableProcessList = {{"a", 100}};
  h.process = sampled;
  // Two ticks make a window, so the change after the first tick falls in the middle of one.
  report::MetricCollectLoop loop(h.deps(), 2);
  loop.tick(T0);
  // Changes during a window apply at its end.
  h.cfg.EnableProcessList = {{"b", 200}, {"c", 300}};
  h.cfg.SpecifiedProcList = {"nginx", "java -jar"};
  loop.tick(T0 + 10000);

  ASSERT_EQ(h.windows.size(), 1u);
  const auto& w = h.windows[0];
  // Six system rows, one for the single process of the old list, and two for the command lines
  // added when the window closes.
  ASSERT_EQ(w.size(), 6u + 1u + 2u);
  EXPECT_EQ(w[6].size(), 2u) << "the old list's process, sampled on both ticks";
  for (std::size_t row : {7u, 8u}) {
    ASSERT_EQ(w[row].size(), 1u);
    ASSERT_TRUE(w[row][0]);
    EXPECT_EQ(w[row][0]->Type, "cmdline");
    EXPECT_EQ(w[row][0]->CollectTime, T0 + 10000) << "the last tick's time";
    ASSERT_EQ(w[row][0]->Data.size(), 1u);
  }
  EXPECT_EQ(w[7][0]->Data[0].CustomProcName, "nginx");
  EXPECT_EQ(w[8][0]->Data[0].CustomProcName, "java -jar");
  // One collector was made for both names, not one for each.
  ASSERT_EQ(h.cmdlineLists.size(), 1u);
  EXPECT_TRUE(logs.has("process cmdline are [nginx java -jar]")) << logs.dump();
  // Rows for command lines are not there yet, as they join only at the window's end.
  EXPECT_EQ(loop.window().size(), 6u + 2u) << "the next window has rows for the new list";

  loop.tick(T0 + 20000);
  // Row 7 now belongs to PID 300, the second process of the new list.
  EXPECT_EQ(loop.window()[7].size(), 1u);
}
