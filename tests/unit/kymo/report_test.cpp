// Window averaging, the collection loop's pass and the metric senders.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "cloudsim/sim.h"
#include "core/kymo/aggregate/avg_value.h"
#include "core/kymo/aggregate/window.h"
#include "core/kymo/config/kymo_config.h"
#include "core/kymo/report/collect.h"
#include "core/kymo/report/send.h"
#include "core/utils/general_config.h"
#include "core/utils/json.h"
#include "unit/kymo/kymo_test_util.h"

using namespace agent::kymo;
using agent::kymo::aggregate::AvgValue;
using agent::kymo::aggregate::WindowTable;
using kymotest::LogCapture;
using model::InputMetric;
using model::InputMetricSlice;
using model::Metric;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t T0 = 1714566896789;  // 2024-05-01T12:34:56.789Z
constexpr std::int64_t T0_MINUTE = 1714566840000;

InputMetric sample(std::int64_t t, std::vector<Metric> data, std::string type = "mem") {
  return InputMetric{t, std::move(type), std::move(data)};
}

// name (with prefix) -> value.
std::map<std::string, double> valuesOf(const InputMetric& in) {
  std::map<std::string, double> out;
  for (const auto& m : in.Data) out[m.MetricPrefix + m.MetricName] = m.MetricValue;
  return out;
}

bool hasMetric(const InputMetric& in, const std::string& name) {
  for (const auto& m : in.Data)
    if (m.MetricName == name) return true;
  return false;
}

}  // namespace

// --- averaging ---------------------------------------------------------------------------------

TEST(KymoAvgValue, AveragesEveryMetricOverAllSamplesOfTheRow) {
  struct Case {
    const char* name;
    InputMetricSlice row;
    std::map<std::string, double> want;
  };
  const std::vector<Case> cases = {
      {"one of six missing still divides by six",
       {sample(T0, {{"m", 10}}), std::nullopt, sample(T0, {{"m", 20}}), sample(T0, {{"m", 30}}),
        sample(T0, {{"m", 40}}), sample(T0, {{"m", 50}})},
       {{"m", 25}}},
      {"a metric absent from a sample counts as 0 there",
       {sample(T0, {{"a", 4}, {"b", 8}}), sample(T0, {{"a", 4}})},
       {{"a", 4}, {"b", 4}}},
      {"a metric first seen in a later sample is dropped",
       {sample(T0, {{"a", 1}}), sample(T0, {{"a", 1}, {"late", 9}})},
       {{"a", 1}}},
      {"prefixes keep sub-objects apart",
       {sample(T0, {{"disk_used", 1, "/"}, {"disk_used", 10, "/data"}}),
        sample(T0, {{"disk_used", 3, "/"}, {"disk_used", 20, "/data"}})},
       {{"/disk_used", 2}, {"/datadisk_used", 15}}},
      {"values are rounded to two decimals",
       {sample(T0, {{"m", 1}}), sample(T0, {{"m", 2}}), sample(T0, {{"m", 2}})},
       {{"m", 1.67}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AvgValue().Aggregate(c.row);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(valuesOf(*got), c.want);
  }
}

TEST(KymoAvgValue, KeepsTheFirstSamplesTypeAndOrderAndFloorsItsTimeToTheMinute) {
  InputMetricSlice row = {sample(T0, {{"z", 1}, {"a", 2}}, "cpu"),
                          sample(T0 + 60000, {{"a", 4}, {"z", 3}}, "cpu")};
  auto got = AvgValue().Aggregate(row);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CollectTime, T0_MINUTE) << "12:34:56.789 reports as 12:34:00.000";
  EXPECT_EQ(got->Type, "cpu");
  ASSERT_EQ(got->Data.size(), 2u);
  EXPECT_EQ(got->Data[0].MetricName, "z");
  EXPECT_EQ(got->Data[1].MetricName, "a");

  EXPECT_EQ(aggregate::minuteFloorMs(T0_MINUTE), T0_MINUTE);
  EXPECT_EQ(aggregate::minuteFloorMs(T0_MINUTE + 59999), T0_MINUTE);
  EXPECT_EQ(aggregate::minuteFloorMs(T0_MINUTE - 1), T0_MINUTE - 60000);
}

TEST(KymoAvgValue, DropsTheRowWhenItIsEmptyOrItsFirstSampleIsMissing) {
  LogCapture logs;
  EXPECT_FALSE(AvgValue().Aggregate({}));
  EXPECT_TRUE(logs.has("Input slice is nil or empty"));
  InputMetricSlice row = {std::nullopt,           sample(T0, {{"m", 1}}), sample(T0, {{"m", 1}}),
                          sample(T0, {{"m", 1}}), sample(T0, {{"m", 1}}), sample(T0, {{"m", 1}})};
  EXPECT_FALSE(AvgValue().Aggregate(row)) << "five good samples do not save the row";
  EXPECT_TRUE(logs.has("Metric in slice is nil"));
}

TEST(KymoAggregateWindow, JoinsTheRowsInOrderUnderTheFirstReportedTime) {
  LogCapture logs;
  WindowTable table = {
      {std::nullopt, sample(T0 + 60000, {{"cpu_usage", 50}}, "cpu")},  // dropped
      {sample(T0, {{"mem_usedPercent", 10}}), sample(T0 + 10000, {{"mem_usedPercent", 20}})},
      {},  // a monitored process that never answered
      {sample(T0 + 5000, {{"proc_specified_count", 3, "h", "nginx"}}, "cmdline")},
  };
  auto all = aggregate::aggregateWindow(table);
  EXPECT_EQ(all.CollectTime, T0_MINUTE);
  ASSERT_EQ(all.Data.size(), 2u);
  EXPECT_EQ(all.Data[0].MetricName, "mem_usedPercent");
  EXPECT_EQ(all.Data[0].MetricValue, 15);
  EXPECT_EQ(all.Data[1].CustomProcName, "nginx");
  EXPECT_EQ(logs.count("Metric in slice is nil"), 1u);
  EXPECT_EQ(logs.count("Input slice is nil or empty"), 0u) << "empty rows are not aggregated";

  auto none = aggregate::aggregateWindow({{std::nullopt}, {}});
  EXPECT_EQ(none.CollectTime, 0);
  EXPECT_TRUE(none.Data.empty());
}

// --- the collection loop -----------------------------------------------------------------------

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

// --- URL and senders ---------------------------------------------------------------------------

namespace {

cloudsim::Options sendSimOptions() {
  cloudsim::Options o;
  o.metadata.instanceId = "i-send";
  o.metadata.projectId = "p-send";
  return o;
}

class KymoSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start());
    sim_.registerKey("send-ak", "send-sk");
    dir_.write("conf.json", R"({"InstanceId":"i-send","ProjectId":"p-send","AccessKey":"send-ak",)"
                            R"("SecretKey":"send-sk","RegionId":"r1","MetadataEndpoint":")" +
                                sim_.baseUrl() + R"("})");
    dir_.write("conf_kymo.json", R"({"Endpoint":")" + sim_.baseUrl() + R"("})");
    agent::utils::resetGeneralConfigForTest();
    config::resetKymoConfigForTest();
  }
  void TearDown() override {
    sim_.stop();
    agent::utils::resetGeneralConfigForTest();
    config::resetKymoConfigForTest();
  }

  std::string url(const std::string& uri) const { return sim_.baseUrl() + "/V1.0/p-send" + uri; }

  kymotest::TempAgentDir dir_;
  cloudsim::Sim sim_{sendSimOptions()};
};

agent::utils::json::Json body(const cloudsim::Recorded& r) {
  auto doc = agent::utils::json::parse(r.body);
  EXPECT_TRUE(doc.has_value()) << r.body;
  return doc ? *doc : agent::utils::json::Json();
}

}  // namespace

TEST_F(KymoSendTest, BuildURLJoinsEndpointVersionProjectAndPath) {
  EXPECT_EQ(report::BuildURL("/metric-data"), sim_.baseUrl() + "/V1.0/p-send/metric-data");
  config::configStore().update([](config::KYMOConfig& c) { c.Endpoint = "https://m.example"; });
  EXPECT_EQ(report::BuildURL("/process-info"), "https://m.example/V1.0/p-send/process-info")
      << "read at each call";
}

TEST_F(KymoSendTest, SendDataSucceedsOnlyOn201) {
  struct Case {
    int status;
    bool ok;
    std::string log;
  };
  const std::string u = url("/metric-data");
  const std::vector<Case> cases = {
      {201, true, "Send data successfully, url is: " + u},
      {200, false,
       "Failed to send data, the response code: 200, url is: " + u + ", response body is: fine"},
      {204, false, "Failed to send data, the response code: 204, url is: " + u},
      {500, false,
       "Failed to send data, the response code: 500, url is: " + u + ", response body is: fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LogCapture logs;
    sim_.enqueue(cloudsim::Match::of(cloudsim::Route::MetricData),
                 cloudsim::Reply::json(c.status, c.status == 204 ? "" : "fine"));
    EXPECT_EQ(report::SendData(u, R"([{"a":1}])"), c.ok);
    EXPECT_TRUE(logs.contains(c.log)) << logs.dump();
    EXPECT_TRUE(logs.has("Data to send: [{\"a\":1}], url is: " + u));
  }
  auto got = sim_.requests(cloudsim::onRoute(cloudsim::Route::MetricData));
  ASSERT_EQ(got.size(), cases.size());
  EXPECT_EQ(got[0].body, R"([{"a":1}])");
  EXPECT_TRUE(got[0].verification.accepted()) << got[0].verification.reason;
}

TEST_F(KymoSendTest, SendersLogRequestAndTransportFailures) {
  LogCapture logs;
  EXPECT_FALSE(report::SendData("no scheme", "{}"));
  EXPECT_TRUE(logs.contains("Create request Error: ")) << logs.dump();
  EXPECT_TRUE(logs.contains(", url is: no scheme"));
  EXPECT_FALSE(report::SendMetricData("::", InputMetric{}, true));
  EXPECT_TRUE(logs.contains("Create request Error:"));

  const std::string down = "http://127.0.0.1:9/V1.0/p/metric-data";
  EXPECT_FALSE(report::SendData(down, "{}"));
  EXPECT_TRUE(logs.contains("request error ")) << logs.dump();
  EXPECT_TRUE(logs.contains(", url is: " + down));
  EXPECT_FALSE(report::SendProcessInfo(down, {}));
  EXPECT_FALSE(report::SendMetricData(down, InputMetric{}, false));
}

TEST_F(KymoSendTest, SendMetricDataPostsPointsWithTheirTimeToLive) {
  LogCapture logs;
  InputMetric in{T0_MINUTE, "", {{"cpu_usage", 12.345678}, {"disk_total", 10, "/data"}}};
  EXPECT_TRUE(report::SendMetricData(url("/metric-data"), in, true));
  EXPECT_TRUE(logs.has("Send metric successfully, url is: " + url("/metric-data")));
  EXPECT_TRUE(report::SendMetricData(url("/detailed-metric-data"), in, false));

  auto agg = sim_.requests(cloudsim::onRoute(cloudsim::Route::MetricData));
  ASSERT_EQ(agg.size(), 1u);
  auto points = body(agg[0]);
  ASSERT_EQ(points.size(), 3u) << "cpu, and disk under its hashed and its old name";
  EXPECT_EQ(points[0]["metric"]["metric_name"], "cpu_usage");
  EXPECT_EQ(points[0]["value"], 12.35);
  EXPECT_EQ(points[0]["ttl"], 172800);
  EXPECT_EQ(points[0]["collect_time"], T0_MINUTE);
  EXPECT_EQ(points[0]["metric"]["dimensions"][0]["value"], "i-send");
  EXPECT_EQ(points[2]["metric"]["metric_name"], "SlAsHdata_disk_total");

  auto detail = sim_.requests(cloudsim::onRoute(cloudsim::Route::DetailedMetricData));
  ASSERT_EQ(detail.size(), 1u);
  for (const auto& p : body(detail[0])) EXPECT_EQ(p["ttl"], 3600);

  sim_.enqueue(cloudsim::Match::of(cloudsim::Route::MetricData), cloudsim::Reply::json(400, "no"));
  EXPECT_FALSE(report::SendMetricData(url("/metric-data"), in, true));
  EXPECT_TRUE(logs.has("Failed to send metric, url is: " + url("/metric-data") +
                       ", response code: 400, response body is: no"))
      << logs.dump();
}

TEST_F(KymoSendTest, SendProcessInfoPostsTheHashedListOrNull) {
  LogCapture logs;
  EXPECT_TRUE(report::SendProcessInfo(url("/process-info"), {}));
  EXPECT_TRUE(logs.has("Send process info success"));
  auto ended =
      std::make_shared<model::ProcessInfo>(model::ProcessInfo{42, "agent.exe", false, "", 0});
  sim_.enqueue(cloudsim::Match::of(cloudsim::Route::ProcessInfo), cloudsim::Reply::json(200, "ok"));
  EXPECT_FALSE(report::SendProcessInfo(url("/process-info"), {ended}));
  EXPECT_TRUE(logs.has("Failed to send kymo process info, the response code: 200, url is: " +
                       url("/process-info") + ", response body is: ok"))
      << logs.dump();

  auto got = sim_.requests(cloudsim::onRoute(cloudsim::Route::ProcessInfo));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, R"({"instance_id":"i-send","processes":null})");
  EXPECT_EQ(
      got[1].body,
      R"({"instance_id":"i-send","processes":[{"process_hashid":")"
      "1d719e29bbb42884bd75bd8e399b40ea"
      R"(","info":{"pid":42,"name":"agent.exe","status":false,"cmdline":"","create_time":0}}]})");
}
