// The real agent running shell-script plug-ins of the three kinds against the simulator, its
// minute rhythm compressed by AGENT_TIME_SCALE (a 60-second plug-in period becomes 1 s).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloudsim/documents.h"
#include "cloudsim/sim.h"
#include "core/kymo/model/naming.h"
#include "core/utils/text/json.h"
#include "support/agent_home.h"
#include "support/agent_kind.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using agent::utils::json::Json;
using cloudsim::Route;
using testsupport::AgentFiles;
using testsupport::AgentHome;

namespace {

constexpr const char* TIME_SCALE = "60";

const std::string DEFAULT_OUTPUT =
    R"({"collect_time": 1700000000000, "data": [)"
    R"({"metric_name": "disk_usedPercent", "metric_value": 12.346, "metric_prefix": "volumeSlAsHdata"},)"
    R"({"metric_name": "plugin_ok", "metric_value": 1}]})";

// A custom-monitor document in the agent's own form, so "as read" means byte for byte; the
// instance id comes from the variable the agent sets for its plug-ins.
const std::string CUSTOM_OUTPUT =
    R"([{"metric":{"namespace":"CUSTOM.NS","dimensions":[{"name":"instance_id","value":"%s"}],)"
    R"("metric_name":"queue_depth"},"ttl":600,"collect_time":1700000000001,"value":7.125,)"
    R"("unit":"Count"}])";

const std::string EVENT_OUTPUT =
    R"([{"event_name": "disk full", "event_source": "", "time": 1700000000002,)"
    R"( "detail": {"content": "", "group_id": "g1", "resource_id": "", "resource_name": "vda",)"
    R"( "event_state": "alarm", "event_level": "major", "event_user": "ops", "event_type": ""}}])";
const std::string EVENT_WIRE =
    R"([{"event_name":"disk full","time":1700000000002,"detail":{"group_id":"g1",)"
    R"("resource_name":"vda","event_state":"alarm","event_level":"major","event_user":"ops"}}])";

class PluginsE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.start().has_value()); }

  // The plug-ins sit in "plugins" beside the agent's directory, with their list.
  fs::path pluginDir() const { return home_->dir().parent_path() / "plugins"; }

  // An executable script that marks each run in "<name>.runs" and then runs `body`.
  std::string script(const std::string& name, const std::string& body) const {
    fs::path path = pluginDir() / (name + ".sh");
    testsupport::writeText(path, "#!/bin/sh\necho run >> '" +
                                     (pluginDir() / (name + ".runs")).string() + "'\n" + body +
                                     "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  bool ran(const std::string& name) const { return fs::exists(pluginDir() / (name + ".runs")); }

  static std::string printing(const std::string& text) { return "printf '%s' '" + text + "'"; }

  // Every kind's plug-ins, and entries that must never run.
  void writePlugins() {
    fs::create_directories(pluginDir());
    auto entry = [](const std::string& path, int crontime, const std::string& type, int max) {
      return Json{
          {"path", path}, {"crontime", crontime}, {"type", type}, {"max_timeout_proc_num", max}};
    };
    Json list = Json::array();
    list.push_back(entry(script("metrics", printing(DEFAULT_OUTPUT)), 10, "Agent", 0));
    list.push_back(entry(script("silent", "true"), 60, "", 5));
    list.push_back(entry(script("lower", printing(DEFAULT_OUTPUT)), 60, "agent", 5));
    list.push_back(
        entry(script("custom", "printf '" + CUSTOM_OUTPUT + "' \"$KYMO_EVN_INSTANCE_ID\""), 60,
              "Custom Monitor", 5));
    // Its limit is one period; it would print five periods later.
    list.push_back(entry(script("sleepy", "sleep 5\n" + printing(R"([{"metric":{"metric_name":)"
                                                                 R"("late"},"value":1}])")),
                         60, "Custom Monitor", 1));
    list.push_back(entry(script("events", printing(EVENT_OUTPUT)), 60, "Event", 5));
    list.push_back(
        entry(script("events2", printing(R"([{"event_name": "second"}])")), 60, "Event", 5));
    list.push_back(
        entry(script("events3", printing(R"([{"event_name": "third"}])")), 60, "Event", 5));
    testsupport::writeText(pluginDir() / "conf.json",
                           agent::utils::json::dump(Json{{"plugins", list}}));
  }

  void startAgent(bool enablePlugin) {
    auto files = AgentFiles::defaults(sim_.baseUrl());
    files.kymo["EnablePlugin"] = enablePlugin;
    home_ = std::make_unique<AgentHome>(std::move(files));
    writePlugins();
    ASSERT_TRUE(home_->start({}, {{"AGENT_TIME_SCALE", TIME_SCALE}}));
    ASSERT_TRUE(home_->waitForOutput("Agent starts successfully.", 30s))
        << home_->output() << home_->output(testsupport::Stream::Stderr);
  }

  std::string kymoLog() const { return home_->readFile("logs/kymo.log"); }

  static bool bodyHas(const cloudsim::Recorded& r, const std::string& part) {
    return r.body.find(part) != std::string::npos;
  }

  cloudsim::Sim sim_;
  std::unique_ptr<AgentHome> home_;
};

// The plug-ins here are shell scripts; a Windows plug-in must be a program, and these tests build
// none for Windows.
const char* const SCRIPT_PLUGINS =
    "the plug-ins are shell scripts, and a Windows plug-in must be a program (.exe)";

}  // namespace

TEST_F(PluginsE2E, EachKindReachesItsRouteAndTheLimitsHold) {
  SKIP_ON_WINDOWS_AGENT(SCRIPT_PLUGINS);
  startAgent(true);
  const std::string instanceId = cloudsim::MetadataDoc{}.instanceId;
  auto isMetricData = cloudsim::onRoute(Route::MetricData);
  auto isEvents = cloudsim::onRoute(Route::Events);

  // Default type: points built like the agent's own, under hashed and old names.
  auto fromPlugin = [&](const cloudsim::Recorded& r) {
    return isMetricData(r) && bodyHas(r, "1700000000000");
  };
  auto metricPost = sim_.waitFor(fromPlugin, 30s);
  ASSERT_TRUE(metricPost.has_value()) << kymoLog();
  auto points = agent::utils::json::parse(metricPost->body);
  ASSERT_TRUE(points && points->is_array()) << metricPost->body;
  ASSERT_EQ(points->size(), 3u) << metricPost->body;
  const std::string hashed = agent::kymo::model::generateHashID("volumeSlAsHdatadisk_usedPercent");
  EXPECT_EQ((*points)[0], Json::parse(R"({"metric":{"namespace":"AGT.ZOLK","dimensions":[{"name":)"
                                      R"("instance_id","value":")" +
                                      instanceId + R"("}],"metric_name":")" + hashed +
                                      R"(","extra_info":{"origin_metric_name":"disk_usedPercent",)"
                                      R"("metric_prefix":"data","metric_type":"volume"}},)"
                                      R"("ttl":172800,"collect_time":1700000000000,"value":12.35,)"
                                      R"("unit":"%"})"));
  EXPECT_EQ((*points)[1]["metric"]["metric_name"], "volumeSlAsHdata_disk_usedPercent");
  EXPECT_FALSE((*points)[1]["metric"].contains("extra_info"));
  EXPECT_EQ((*points)[2]["metric"]["metric_name"], "plugin_ok");
  EXPECT_EQ((*points)[2]["ttl"], 172800);

  // An empty default output still posts, as the literal null.
  auto nullPost = sim_.waitFor(
      [&](const cloudsim::Recorded& r) { return isMetricData(r) && r.body == "null"; }, 30s);
  EXPECT_TRUE(nullPost.has_value()) << kymoLog();

  // Custom monitor: posted as read.
  std::string customWire = CUSTOM_OUTPUT;
  customWire.replace(customWire.find("%s"), 2, instanceId);
  auto customPost = sim_.waitFor(
      [&](const cloudsim::Recorded& r) { return isMetricData(r) && r.body == customWire; }, 30s);
  EXPECT_TRUE(customPost.has_value()) << kymoLog();

  // Events: to "/events", empty optional members left out.
  auto eventPosts = sim_.waitForCount(
      [&](const cloudsim::Recorded& r) { return isEvents(r) && r.body == EVENT_WIRE; }, 8, 60s);
  ASSERT_GE(eventPosts.size(), 8u) << kymoLog();
  EXPECT_FALSE(sim_.requests([&](const cloudsim::Recorded& r) {
                     return isEvents(r) && bodyHas(r, "\"second\"");
                   })
                   .empty());

  // Eight periods have passed: the sleeping plug-in was killed at each limit and never posted.
  const std::string log = kymoLog();
  EXPECT_NE(
      log.find(" 60 Custom Monitor 1}) has not returned output for 60 seconds, so kill it(PID:"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Kill custom monitor plugin(PID:"), std::string::npos) << log;
  EXPECT_TRUE(
      sim_.requests([&](const cloudsim::Recorded& r) { return bodyHas(r, "\"late\""); }).empty());

  // Crontime 10 became 60: it ran about as often as the other 60-second plug-ins, not six times
  // as often.
  EXPECT_NE(log.find("crontime is 10, less than the default crontime 60 seconds. Use default "
                     "crontime."),
            std::string::npos);
  const auto metricRuns = sim_.requests(fromPlugin).size();
  const auto eventRuns = sim_.requests([&](const cloudsim::Recorded& r) {
                               return isEvents(r) && r.body == EVENT_WIRE;
                             })
                             .size();
  EXPECT_LE(metricRuns, eventRuns + 3) << metricRuns << " against " << eventRuns;
  EXPECT_GE(metricRuns + 3, eventRuns) << metricRuns << " against " << eventRuns;

  // The third "Event" entry and the lower-case type never ran.
  EXPECT_FALSE(ran("events3"));
  EXPECT_FALSE(ran("lower"));
  EXPECT_TRUE(ran("events2"));
}

TEST_F(PluginsE2E, NothingRunsWhenPlugInsAreOffAtStart) {
  SKIP_ON_WINDOWS_AGENT(SCRIPT_PLUGINS);
  startAgent(false);
  // The 60-second heartbeat is the clock: a plug-in of the same period would have run by now.
  auto beats = sim_.waitForCount(cloudsim::onRoute(Route::AgentStatus), 4, 60s);
  ASSERT_GE(beats.size(), 4u) << kymoLog();
  for (const char* name : {"metrics", "silent", "custom", "sleepy", "events", "events2"}) {
    EXPECT_FALSE(ran(name)) << name;
  }
  EXPECT_TRUE(sim_.requests(cloudsim::onRoute(Route::Events)).empty());
  EXPECT_TRUE(sim_.requests([](const cloudsim::Recorded& r) {
                    return r.route == Route::MetricData && r.body == "null";
                  })
                  .empty());
}
