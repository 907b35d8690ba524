// Window averaging and the metric senders.
#include <gtest/gtest.h>

#include <map>

#include "cloudsim/sim.h"
#include "core/identity/general_config.h"
#include "core/kymo/aggregate/avg_value.h"
#include "core/kymo/aggregate/window.h"
#include "core/kymo/config/kymo_config.h"
#include "core/kymo/procinfo/process_info_db.h"
#include "core/kymo/procinfo/tasks.h"
#include "core/kymo/report/send.h"
#include "core/utils/text/json.h"
#include "unit/kymo/kymo_test_util.h"
#include "unit/kymo/report_test_util.h"

using namespace agent::kymo;
using namespace reporttest;
using agent::kymo::aggregate::AvgValue;
using agent::kymo::aggregate::WindowTable;
using kymotest::LogCapture;
using model::InputMetric;
using model::InputMetricSlice;
using model::Metric;

// --- averaging ---------------------------------------------------------------------------------

TEST(KymoAvgValue, AveragesEveryMetricOverAllSamplesOfTheRow) {
  // `row` is one line of the window, with nullopt standing for a missed sample. `want` is keyed by
  // prefix plus name, as valuesOf builds it, so these cases say nothing about the order of the
  // results.
  struct Case {
    const char* name;
    InputMetricSlice row;
    std::map<std::string, double> want;
  };
  // The divisor is the length of the row, not the number of samples present: the first case sums
  // to 150 and gives 150 / 6 = 25, where dividing by the five present would give 30. In the
  // second, b is (8 + 0) / 2 = 4. The rounding case is 5 / 3 = 1.666..., reported as 1.67.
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
    // The maps are compared exactly, so a metric too many fails as well as a wrong value, and 1.67
    // must be the very double the literal gives.
    EXPECT_EQ(valuesOf(*got), c.want);
  }
}

TEST(KymoAvgValue, KeepsTheFirstSamplesTypeAndOrderAndFloorsItsTimeToTheMinute) {
  // The second sample is a minute later and lists its metrics the other way round, so a result
  // built from it would show in both the time and the order.
  InputMetricSlice row = {sample(T0, {{"z", 1}, {"a", 2}}, "cpu"),
                          sample(T0 + 60000, {{"a", 4}, {"z", 3}}, "cpu")};
  auto got = AvgValue().Aggregate(row);
  ASSERT_TRUE(got);
  // T0 lies 56789 ms past the minute, and 1714566896789 - 56789 = 1714566840000.
  EXPECT_EQ(got->CollectTime, T0_MINUTE) << "12:34:56.789 reports as 12:34:00.000";
  EXPECT_EQ(got->Type, "cpu");
  ASSERT_EQ(got->Data.size(), 2u);
  EXPECT_EQ(got->Data[0].MetricName, "z");
  EXPECT_EQ(got->Data[1].MetricName, "a");

  // The edges of the floor: a full minute stays as it is, its last millisecond still belongs to
  // it, and one millisecond before it falls to the previous minute.
  EXPECT_EQ(aggregate::minuteFloorMs(T0_MINUTE), T0_MINUTE);
  EXPECT_EQ(aggregate::minuteFloorMs(T0_MINUTE + 59999), T0_MINUTE);
  EXPECT_EQ(aggregate::minuteFloorMs(T0_MINUTE - 1), T0_MINUTE - 60000);
}

TEST(KymoAvgValue, DropsTheRowWhenItIsEmptyOrItsFirstSampleIsMissing) {
  LogCapture logs;
  EXPECT_FALSE(AvgValue().Aggregate({}));
  EXPECT_TRUE(logs.has("Input slice is nil or empty"));
  // Only the first place is empty here. A gap further along, as in the first averaging case,
  // merely counts as 0, but the first sample supplies the type, the time and the list of metrics.
  InputMetricSlice row = {std::nullopt,           sample(T0, {{"m", 1}}), sample(T0, {{"m", 1}}),
                          sample(T0, {{"m", 1}}), sample(T0, {{"m", 1}}), sample(T0, {{"m", 1}})};
  EXPECT_FALSE(AvgValue().Aggregate(row)) << "five good samples do not save the row";
  EXPECT_TRUE(logs.has("Metric in slice is nil"));
}

TEST(KymoAggregateWindow, JoinsTheRowsInOrderUnderTheFirstReportedTime) {
  LogCapture logs;
  // Only the second and fourth rows yield a result. The dropped row and the nginx sample both lie
  // in the next minute (T0 + 5000 is 12:35:01.789), so a time taken from either of them instead of
  // the first reported row would not equal T0_MINUTE.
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
  // The two samples of the second row average to (10 + 20) / 2 = 15, while the single nginx sample
  // is divided by a row length of 1.
  EXPECT_EQ(all.Data[0].MetricValue, 15);
  EXPECT_EQ(all.Data[1].CustomProcName, "nginx");
  // The one message comes from the first row. An empty row handed to AvgValue would log the other
  // message, so the zero count below shows that it is skipped beforehand.
  EXPECT_EQ(logs.count("Metric in slice is nil"), 1u);
  EXPECT_EQ(logs.count("Input slice is nil or empty"), 0u) << "empty rows are not aggregated";

  // With no row yielding anything there is no time to take over, so the result has time 0 and no
  // data.
  auto none = aggregate::aggregateWindow({{std::nullopt}, {}});
  EXPECT_EQ(none.CollectTime, 0);
  EXPECT_TRUE(none.Data.empty());
}

// --- URL and senders ---------------------------------------------------------------------------

namespace {

// The same instance and project as SetUp writes into conf.json. They are passed in as options
// because sim_ is built together with the fixture, before SetUp runs.
cloudsim::Options sendSimOptions() {
  cloudsim::Options o;
  o.metadata.instanceId = "i-send";
  o.metadata.projectId = "p-send";
  return o;
}

// Runs the senders against a local cloud simulator: SetUp writes configuration files that point at
// it and builds the context from them, and the tests then read back the requests the simulator
// recorded.
class KymoSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator is started before its base URL goes into both files. If it fails to start, the
    // test body is skipped but TearDown still runs, which is harmless to the pointers that are
    // still null.
    ASSERT_TRUE(sim_.start());
    // The same pair as AccessKey and SecretKey in conf.json below; both places have to change
    // together.
    sim_.registerKey("send-ak", "send-sk");
    dir_.write("conf.json", R"({"InstanceId":"i-send","ProjectId":"p-send","AccessKey":"send-ak",)"
                            R"("SecretKey":"send-sk","RegionId":"r1","MetadataEndpoint":")" +
                                sim_.baseUrl() + R"("})");
    dir_.write("conf_kymo.json", R"({"Endpoint":")" + sim_.baseUrl() + R"("})");
    // The files must be written by now, as the context and the store are given their directory.
    // The store uses the context's clock, and the KymoContext is built from both.
    ctx_ = std::make_unique<testsupport::TestContext>(dir_.str());
    store_ = std::make_unique<config::ConfigStore>(dir_.str(), ctx_->get().clock);
    kymo_ = std::make_unique<agent::kymo::KymoContext>(ctx_->get(), *store_);
  }
  void TearDown() override {
    // Torn down in the reverse order of SetUp, so nothing outlives what it was built from, and the
    // simulator stops last.
    kymo_.reset();
    store_.reset();
    ctx_.reset();
    sim_.stop();
  }

  agent::kymo::KymoContext& ctx() { return *kymo_; }

  // Spelled out here rather than taken from BuildURL, so the sender tests do not depend on the
  // function tested separately below.
  std::string url(const std::string& uri) const { return sim_.baseUrl() + "/V1.0/p-send" + uri; }

  kymotest::TempAgentDir dir_;
  cloudsim::Sim sim_{sendSimOptions()};
  std::unique_ptr<testsupport::TestContext> ctx_;
  std::unique_ptr<config::ConfigStore> store_;
  std::unique_ptr<agent::kymo::KymoContext> kymo_;
};

// A body that does not parse is recorded as a failure, and an empty value is returned so that the
// caller can go on; a fatal assertion cannot be used in a function that returns a value.
agent::utils::json::Json body(const cloudsim::Recorded& r) {
  auto doc = agent::utils::json::parse(r.body);
  EXPECT_TRUE(doc.has_value()) << r.body;
  return doc ? *doc : agent::utils::json::Json();
}

}  // namespace

TEST_F(KymoSendTest, BuildURLJoinsEndpointVersionProjectAndPath) {
  EXPECT_EQ(report::BuildURL(ctx(), "/metric-data"), sim_.baseUrl() + "/V1.0/p-send/metric-data");
  // Changed after the first call on the same context, so an endpoint remembered from that call
  // would still give the simulator's address.
  ctx().kymoConfig.update([](config::KYMOConfig& c) { c.Endpoint = "https://m.example"; });
  EXPECT_EQ(report::BuildURL(ctx(), "/process-info"), "https://m.example/V1.0/p-send/process-info")
      << "read at each call";
}

TEST_F(KymoSendTest, SendDataSucceedsOnlyOn201) {
  struct Case {
    int status;
    bool ok;
    std::string log;
  };
  const std::string u = url("/metric-data");
  // 200 and 204 count as failures although HTTP calls them successes. The 204 reply has an empty
  // body, so its expected text ends at the URL.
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
    // The reply has to be queued before the call that is to receive it.
    sim_.enqueue(cloudsim::Match::of(cloudsim::Route::MetricData),
                 cloudsim::Reply::json(c.status, c.status == 204 ? "" : "fine"));
    EXPECT_EQ(report::SendData(ctx(), u, R"([{"a":1}])"), c.ok);
    EXPECT_TRUE(logs.contains(c.log)) << logs.dump();
    EXPECT_TRUE(logs.has("Data to send: [{\"a\":1}], url is: " + u));
  }
  // One recorded request for each case also shows that a failed send is not repeated.
  auto got = sim_.requests(cloudsim::onRoute(cloudsim::Route::MetricData));
  ASSERT_EQ(got.size(), cases.size());
  EXPECT_EQ(got[0].body, R"([{"a":1}])");
  EXPECT_TRUE(got[0].verification.accepted()) << got[0].verification.reason;
}

TEST_F(KymoSendTest, SendersLogRequestAndTransportFailures) {
  LogCapture logs;
  // Without a scheme no request can be built, so the error is reported before anything goes out on
  // the network.
  EXPECT_FALSE(report::SendData(ctx(), "no scheme", "{}"));
  EXPECT_TRUE(logs.contains("Create request Error: ")) << logs.dump();
  EXPECT_TRUE(logs.contains(", url is: no scheme"));
  EXPECT_FALSE(report::SendMetricData(ctx(), "::", InputMetric{}, true));
  EXPECT_TRUE(logs.contains("Create request Error:"));

  // This URL is well formed, so the request is built and the failure comes from the transport,
  // which has a log text of its own.
  const std::string down = "http://127.0.0.1:9/V1.0/p/metric-data";
  EXPECT_FALSE(report::SendData(ctx(), down, "{}"));
  EXPECT_TRUE(logs.contains("request error ")) << logs.dump();
  EXPECT_TRUE(logs.contains(", url is: " + down));
  EXPECT_FALSE(report::SendProcessInfo(ctx(), down, {}));
  EXPECT_FALSE(report::SendMetricData(ctx(), down, InputMetric{}, false));
}

TEST_F(KymoSendTest, SendMetricDataPostsPointsWithTheirTimeToLive) {
  LogCapture logs;
  // Two metrics become three points: cpu_usage has no prefix and gives one, while disk_total under
  // /data gives two. The value 12.345678 is sent as 12.35.
  InputMetric in{T0_MINUTE, "", {{"cpu_usage", 12.345678}, {"disk_total", 10, "/data"}}};
  // In this test `true` goes with the metric-data route and a ttl of 172800, `false` with the
  // detailed route and 3600.
  EXPECT_TRUE(report::SendMetricData(ctx(), url("/metric-data"), in, true));
  EXPECT_TRUE(logs.has("Send metric successfully, url is: " + url("/metric-data")));
  EXPECT_TRUE(report::SendMetricData(ctx(), url("/detailed-metric-data"), in, false));

  auto agg = sim_.requests(cloudsim::onRoute(cloudsim::Route::MetricData));
  ASSERT_EQ(agg.size(), 1u);
  auto points = body(agg[0]);
  ASSERT_EQ(points.size(), 3u) << "cpu, and disk under its hashed and its old name";
  EXPECT_EQ(points[0]["metric"]["metric_name"], "cpu_usage");
  EXPECT_EQ(points[0]["value"], 12.35);
  EXPECT_EQ(points[0]["ttl"], 172800);
  EXPECT_EQ(points[0]["collect_time"], T0_MINUTE);
  // The input carries no instance id, so the sender takes it from the context.
  EXPECT_EQ(points[0]["metric"]["dimensions"][0]["value"], "i-send");
  // In the old name the slash of the prefix is spelled SlAsH and an underscore joins prefix and
  // metric: /data and disk_total give SlAsHdata_disk_total.
  EXPECT_EQ(points[2]["metric"]["metric_name"], "SlAsHdata_disk_total");

  auto detail = sim_.requests(cloudsim::onRoute(cloudsim::Route::DetailedMetricData));
  ASSERT_EQ(detail.size(), 1u);
  for (const auto& p : body(detail[0])) EXPECT_EQ(p["ttl"], 3600);

  // The sends above succeeded with the simulator's own answer; a queued reply takes its place for
  // the next request on the route.
  sim_.enqueue(cloudsim::Match::of(cloudsim::Route::MetricData), cloudsim::Reply::json(400, "no"));
  EXPECT_FALSE(report::SendMetricData(ctx(), url("/metric-data"), in, true));
  EXPECT_TRUE(logs.has("Failed to send metric, url is: " + url("/metric-data") +
                       ", response code: 400, response body is: no"))
      << logs.dump();

  // An answer in a legacy code page is logged with its stray byte replaced, never raw.
  sim_.enqueue(cloudsim::Match::of(cloudsim::Route::MetricData),
               cloudsim::Reply::json(400, "non valide \xe9"));
  EXPECT_FALSE(report::SendMetricData(ctx(), url("/metric-data"), in, true));
  // The byte e9 alone is not valid UTF-8. It is replaced by U+FFFD, whose UTF-8 form is the three
  // bytes ef bf bd.
  EXPECT_TRUE(logs.has("Failed to send metric, url is: " + url("/metric-data") +
                       ", response code: 400, response body is: non valide \xef\xbf\xbd"))
      << logs.dump();
}

TEST_F(KymoSendTest, SendProcessInfoPostsTheHashedListOrNull) {
  LogCapture logs;
  EXPECT_TRUE(report::SendProcessInfo(ctx(), url("/process-info"),
                                      procinfo::processInfoDBJson({}, "i-send")));
  EXPECT_TRUE(logs.has("Send process info success"));
  // An ended process: status false, no command line and a creation time of 0. All three still
  // appear in the JSON expected below.
  auto ended =
      std::make_shared<model::ProcessInfo>(model::ProcessInfo{42, "agent.exe", false, "", 0});
  // As with SendData, a 200 is not enough for success.
  sim_.enqueue(cloudsim::Match::of(cloudsim::Route::ProcessInfo), cloudsim::Reply::json(200, "ok"));
  EXPECT_FALSE(report::SendProcessInfo(ctx(), url("/process-info"),
                                       procinfo::processInfoDBJson({ended}, "i-send")));
  EXPECT_TRUE(logs.has("Failed to send kymo process info, the response code: 200, url is: " +
                       url("/process-info") + ", response body is: ok"))
      << logs.dump();

  auto got = sim_.requests(cloudsim::onRoute(cloudsim::Route::ProcessInfo));
  ASSERT_EQ(got.size(), 2u);
  // An empty list is sent as null, not as [].
  EXPECT_EQ(got[0].body, R"({"instance_id":"i-send","processes":null})");
  // The whole body is compared as text, so the order of the keys and the form of each value are
  // fixed along with the hash.
  EXPECT_EQ(
      got[1].body,
      R"({"instance_id":"i-send","processes":[{"process_hashid":")"
      "1d719e29bbb42884bd75bd8e399b40ea"
      R"(","info":{"pid":42,"name":"agent.exe","status":false,"cmdline":"","create_time":0}}]})");
}

// The send task takes the instance from the general configuration of its context.
TEST_F(KymoSendTest, ProcessInfoTaskPostsUnderTheConfiguredInstance) {
  // The task runs on this thread and has to return by itself: the channel holds one empty list and
  // is closed before the call, so nothing is left to wait for afterwards.
  procinfo::ProcessInfoChan ch(10);
  ASSERT_TRUE(ch.try_send({}));
  ch.close();
  procinfo::SendProcessInfoTask(ctx(), {}, ch);
  auto got = sim_.requests(cloudsim::onRoute(cloudsim::Route::ProcessInfo));
  ASSERT_EQ(got.size(), 1u);
  // Unlike in the test above, no instance id is passed in here, so the task has to find it, and
  // the URL too, through the context.
  EXPECT_EQ(got[0].body, R"({"instance_id":"i-send","processes":null})");
  EXPECT_EQ(got[0].path, "/V1.0/p-send/process-info");
}
