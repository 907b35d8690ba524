// The collection loop's pass, driven with scripted collectors and a chosen clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "core/kymo/aggregate/window.h"
#include "core/kymo/config/kymo_config.h"
#include "core/kymo/report/collect.h"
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
  return std::make_unique<FakeCollector>(
      [=](int call, std::int64_t now) -> std::optional<InputMetric> {
        if (calls) ++*calls;
        if (std::find(missing.begin(), missing.end(), call) != missing.end()) return std::nullopt;
        return InputMetric{now, type, {{name, value}}};
      });
}

// Configuration, collectors and captured outputs of one loop.
struct LoopHarness {
  config::KYMOConfig cfg;
  bool detail = false;
  int cpuCalls = 0;
  std::vector<InputMetric> details;
  std::vector<WindowTable> windows;
  std::vector<std::vector<std::string>> cmdlineLists;
  std::function<report::CollectorPtr(int pid)> processCollector;
  std::set<int> alive;

  // The six system collectors; cpu and net give nothing on their first call.
  report::CollectDeps deps(std::vector<int> memMissing = {}) {
    report::CollectDeps d;
    d.collectors.push_back(constant("cpu", "cpu_usage", 50, {0}, &cpuCalls));
    d.collectors.push_back(constant("mem", "mem_usedPercent", 30, memMissing));
    d.collectors.push_back(constant("disk", "disk_usedPercent", 70));
    d.collectors.push_back(constant("net", "net_bitSent", 800, {0}));
    d.collectors.push_back(std::make_unique<FakeCollector>([](int, std::int64_t now) {
      return InputMetric{now, "load", {}};
    }));
    d.collectors.push_back(constant("process_total", "proc_total_count", 99));
    d.newProcessCollector = [this](int pid) { return processCollector(pid); };
    d.newCmdlineCollector = [this](std::vector<std::string> list) {
      cmdlineLists.push_back(list);
      return std::make_unique<FakeCollector>([list](int, std::int64_t now) {
        InputMetric out{now, "cmdline", {}};
        for (const auto& f : list) out.Data.push_back({"proc_specified_count", 1, "h-" + f, f});
        return std::optional<InputMetric>(out);
      });
    };
    d.processExists = [this](int pid) -> agent::utils::Result<bool> {
      if (pid < 0) return agent::utils::fail("cannot ask");
      return alive.contains(pid);
    };
    d.kymoConfig = [this] { return std::make_shared<const config::KYMOConfig>(cfg); };
    d.detailMonitorEnable = [this] { return detail; };
    d.sendDetail = [this](InputMetric m) { details.push_back(std::move(m)); };
    d.closeWindow = [this](WindowTable w) { windows.push_back(std::move(w)); };
    d.sampleLimit = 2s;
    return d;
  }
};

}  // namespace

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
  for (std::size_t row = 0; row < 6; ++row) EXPECT_EQ(window[row].size(), 6u) << row;
  auto all = aggregate::aggregateWindow(window);
  EXPECT_FALSE(hasMetric(all, "cpu_usage")) << "the first CPU sample was none";
  EXPECT_EQ(valuesOf(all)["mem_usedPercent"], 25) << "five samples of 30 over six";
  EXPECT_EQ(valuesOf(all)["net_bitSent"], 0) << "net's first sample was none too";
  EXPECT_FALSE(hasMetric(all, "net_bitSent"));
}

TEST(KymoCollectLoop, TicksWhileDisabledAreIgnored) {
  LoopHarness h;
  h.detail = true;
  report::MetricCollectLoop loop(h.deps(), 6);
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

// A process collector that waits for `gate` on its first call when `blockFirst`.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  void pass() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
  }
};

}  // namespace

TEST(KymoCollectLoop, SamplesMonitoredProcessesAndDropsLateOnes) {
  LogCapture logs;
  LoopHarness h;
  h.detail = true;
  h.cfg.EnableProcessList = {{"a", 100}, {"gone", 200}, {"none", 300}, {"slow", 400}, {"?", -1}};
  h.alive = {100, 300, 400};
  auto gate = std::make_shared<Gate>();
  auto slowCalls = std::make_shared<std::atomic<int>>(0);
  h.processCollector = [gate, slowCalls](int pid) -> report::CollectorPtr {
    return std::make_unique<FakeCollector>([=](int,
                                               std::int64_t now) -> std::optional<InputMetric> {
      if (pid == 300) return std::nullopt;
      if (pid == 400 && (*slowCalls)++ == 0) gate->pass();
      return InputMetric{now, "process", {{"proc_cpu", double(pid), "p" + std::to_string(pid)}}};
    });
  };
  auto deps = h.deps();
  deps.sampleLimit = 300ms;
  report::MetricCollectLoop loop(std::move(deps), 6);
  ASSERT_EQ(loop.window().size(), 6u + 5u);

  loop.tick(T0);
  EXPECT_TRUE(logs.has("collect processes metrics timeout(PID:400)")) << logs.dump();
  const auto& w = loop.window();
  EXPECT_EQ(w[6].size(), 1u);
  EXPECT_EQ(w[7].size(), 0u) << "a process that does not exist adds nothing";
  ASSERT_EQ(w[8].size(), 1u) << "a process without a sample adds an empty entry";
  EXPECT_FALSE(w[8][0].has_value());
  EXPECT_EQ(w[9].size(), 0u) << "a late sample adds nothing";
  EXPECT_EQ(w[10].size(), 0u) << "a failed existence check adds nothing";
  ASSERT_EQ(h.details.size(), 1u);
  EXPECT_TRUE(hasMetric(h.details[0], "proc_cpu"));
  EXPECT_EQ(valuesOf(h.details[0]).count("p400proc_cpu"), 0u);

  gate->release();  // the late sample now arrives, after its tick gave up on it
  ASSERT_TRUE(kymotest::waitUntil([&] { return slowCalls->load() >= 1; }));
  loop.tick(T0 + 10000);
  EXPECT_EQ(loop.window()[9].size(), 1u) << "only the second tick's sample";
  EXPECT_EQ(valuesOf(h.details[1])["p400proc_cpu"], 400);
}

TEST(KymoCollectLoop, ManyProcessesShareAFewSamplingThreads) {
  LoopHarness h;
  for (int pid = 1; pid <= 12; ++pid) {
    h.cfg.EnableProcessList.push_back({"p", pid});
    h.alive.insert(pid);
  }
  std::atomic<int> running{0}, peak{0};
  h.processCollector = [&](int pid) -> report::CollectorPtr {
    return std::make_unique<FakeCollector>([&, pid](int, std::int64_t now) {
      int r = ++running;
      int p = peak.load();
      while (r > p && !peak.compare_exchange_weak(p, r)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
      return std::optional<InputMetric>(InputMetric{now, "process", {{"proc_cpu", 1.0 * pid}}});
    });
  };
  auto deps = h.deps();
  deps.maxSampleWorkers = 3;
  report::MetricCollectLoop loop(std::move(deps), 6);
  loop.tick(T0);
  for (std::size_t j = 0; j < 12; ++j) EXPECT_EQ(loop.window()[6 + j].size(), 1u) << j;
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
}

TEST(KymoCollectLoop, WindowEndCountsCommandLinesAndTakesTheNewProcessList) {
  LogCapture logs;
  LoopHarness h;
  h.cfg.EnableProcessList = {{"a", 100}};
  h.alive = {100, 200, 300};
  h.processCollector = [](int pid) -> report::CollectorPtr {
    return std::make_unique<FakeCollector>([pid](int, std::int64_t now) {
      return std::optional<InputMetric>(InputMetric{now, "process", {{"proc_cpu", 1.0 * pid}}});
    });
  };
  report::MetricCollectLoop loop(h.deps(), 2);
  loop.tick(T0);
  // Changes during a window apply at its end.
  h.cfg.EnableProcessList = {{"b", 200}, {"c", 300}};
  h.cfg.SpecifiedProcList = {"nginx", "java -jar"};
  loop.tick(T0 + 10000);

  ASSERT_EQ(h.windows.size(), 1u);
  const auto& w = h.windows[0];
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
  ASSERT_EQ(h.cmdlineLists.size(), 1u);
  EXPECT_TRUE(logs.has("process cmdline are [nginx java -jar]")) << logs.dump();
  EXPECT_EQ(loop.window().size(), 6u + 2u) << "the next window has rows for the new list";

  loop.tick(T0 + 20000);
  EXPECT_EQ(loop.window()[7].size(), 1u);
}
