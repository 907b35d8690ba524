// The real agent reporting metrics and process information to the simulator, its minute rhythm
// compressed by AGENT_TIME_SCALE.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>

#include "cloudsim/documents.h"
#include "cloudsim/sim.h"
#include "core/kymo/collectors/process_hash.h"
#include "core/utils/text/json.h"
#include "platform/processes.h"
#include "platform/sysstats.h"
#include "support/agent_home.h"

using namespace std::chrono_literals;
using agent::utils::json::Json;
using cloudsim::Route;
using testsupport::AgentFiles;
using testsupport::AgentHome;

namespace {

// 60 s periods become 1 s; the top-process task ticks after 5 s and measures for 1 s.
constexpr const char* TIME_SCALE = "60";

// A body that is not JSON records a test failure here but does not end the test. The caller then
// gets an empty Json, which is why the tests check is_array() before indexing into points.
Json parse(const cloudsim::Recorded& r) {
  auto doc = agent::utils::json::parse(r.body);
  EXPECT_TRUE(doc.has_value()) << r.body;
  return doc ? *doc : Json();
}

// The points of one post, by wire name.
std::map<std::string, Json> byName(const Json& points) {
  // Anything but an array gives an empty map, so a later contains() check fails cleanly. If two
  // points share a name, the later one replaces the earlier.
  std::map<std::string, Json> out;
  if (!points.is_array()) return out;
  for (const auto& p : points) out[p["metric"]["metric_name"].get<std::string>()] = p;
  return out;
}

// The points whose extra_info names `origin`.
std::vector<Json> withOrigin(const Json& points, const std::string& origin) {
  // The caller must have checked that points is an array. The contains() test has to come before
  // the lookup, because points under a flat name carry no extra_info and a const Json cannot be
  // indexed by a missing key.
  std::vector<Json> out;
  for (const auto& p : points) {
    const auto& m = p["metric"];
    if (m.contains("extra_info") && m["extra_info"]["origin_metric_name"] == origin)
      out.push_back(p);
  }
  return out;
}

// Builds a whole heartbeat answer in which only the kymo configuration differs from the defaults.
// The tests install it as the default reply, so every later heartbeat receives the same push.
std::string kymoPush(const std::string& kymoConfig) {
  cloudsim::HbAnswer a;
  a.kymoConfig = kymoConfig;
  return cloudsim::hbResponseJson(a);
}

// A PID that names no process now.
int deadPid() {
  // Signal 0 delivers nothing and only probes for existence. ESRCH alone counts as free: EPERM
  // would mean that the process exists but belongs to someone else. Starting at 4000000, near the
  // top of the 64-bit Linux range (below 4194304), makes it unlikely that a new process takes the
  // number during the test.
  for (int pid = 4000000;; ++pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return pid;
  }
}

// Gives each test its own simulator and its own agent. SetUp starts the simulator first, since the
// agent's files are built from its base URL; the test then calls startAgent, with changed files if
// it needs them, and judges the agent by the requests the simulator recorded.
class MetricsE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.start().has_value()); }

  // Returns once the agent has printed its start message, so the waits that follow do not also
  // have to cover its startup. Both output streams go into the failure text.
  void startAgent(AgentFiles files) {
    home_ = std::make_unique<AgentHome>(std::move(files));
    ASSERT_TRUE(home_->start({}, {{"AGENT_TIME_SCALE", TIME_SCALE}}));
    ASSERT_TRUE(home_->waitForOutput("Agent starts successfully.", 30s))
        << home_->output() << home_->output(testsupport::Stream::Stderr);
  }

  // Read afresh at each call, so a failure message shows the log as it stood when the check
  // failed.
  std::string kymoLog() const { return home_->readFile("logs/kymo.log"); }

  // Taken from a default-built metadata document; no test here gives the simulator a different
  // one.
  std::string instanceId() const { return cloudsim::MetadataDoc{}.instanceId; }

  // Members are destroyed in reverse order, so home_ goes before the simulator that its agent
  // talks to.
  cloudsim::Sim sim_;
  std::unique_ptr<AgentHome> home_;
};

}  // namespace

TEST_F(MetricsE2E, WindowsPostSystemMetricsUnderTheirWireNames) {
  startAgent(AgentFiles::defaults(sim_.baseUrl()));
  // Two windows are needed: CPU and network values are differences between two readings, so the
  // first post cannot hold them and the second must.
  auto posts = sim_.waitForCount(cloudsim::onRoute(Route::MetricData), 2, 30s);
  ASSERT_GE(posts.size(), 2u) << kymoLog();
  // The default files leave detail monitoring off, so nothing may arrive on the detailed route.
  EXPECT_TRUE(sim_.requests(cloudsim::onRoute(Route::DetailedMetricData)).empty());

  auto first = byName(parse(posts[0]));
  EXPECT_FALSE(first.contains("cpu_usage")) << "no CPU difference on the first tick";
  EXPECT_FALSE(first.contains("net_bitSent"));
  EXPECT_TRUE(first.contains("mem_usedPercent")) << posts[0].body;

  auto points = parse(posts[1]);
  ASSERT_TRUE(points.is_array()) << posts[1].body;
  auto named = byName(points);
  for (const char* name : {"cpu_usage", "cpu_usage_user", "cpu_usage_system", "cpu_usage_idle",
                           "cpu_usage_other", "mem_available", "mem_usedPercent", "net_bitSent",
                           "net_bitRecv", "net_packetSent", "net_packetRecv", "net_errin",
                           "net_errout", "net_dropin", "net_dropout", "proc_total_count"}) {
    EXPECT_TRUE(named.contains(name)) << name << " in " << posts[1].body;
  }
  // Indexing the map inserts an empty Json for a missing name, so an absent metric shows up as a
  // failed comparison here.
  EXPECT_EQ(named["cpu_usage"]["unit"], "%");
  EXPECT_GT(named["proc_total_count"]["value"].get<double>(), 0);

  for (const auto& p : points) {
    EXPECT_EQ(p["ttl"], 172800);
    EXPECT_EQ(p["metric"]["namespace"], "AGT.ZOLK");
    EXPECT_EQ(p["metric"]["dimensions"],
              Json::parse(R"([{"name":"instance_id","value":")" + instanceId() + R"("}])"));
    // In milliseconds: 1700000040000 leaves 0 and passes, while 1700000041000 leaves 1000 and
    // fails. This holds although the compressed periods last only one second.
    EXPECT_EQ(p["collect_time"].get<std::int64_t>() % 60000, 0) << "a whole minute";
  }

  // Disks: a hashed point with the readable parts, then one under the old flat name.
  if (testsupport::windowsAgentUnderTest()) {
    // A Wine prefix has its system drive C: (and the host's root as Z:), named without the
    // backslash.
    std::set<std::string> mounts;
    for (const auto& t : withOrigin(points, "disk_total"))
      mounts.insert(t["metric"]["extra_info"]["metric_prefix"].get<std::string>());
    EXPECT_TRUE(mounts.contains("C:")) << posts[1].body;
    EXPECT_TRUE(named.contains("C_disk_total")) << posts[1].body;
    // The partition list below is read by the test process itself, which does not see the drives
    // as the Windows agent does.
    return;
  }
  auto parts = agent::platform::partitions();
  ASSERT_TRUE(parts.has_value()) << parts.error();
  auto totals = withOrigin(points, "disk_total");
  std::set<std::string> mounts;
  for (const auto& t : totals) {
    EXPECT_TRUE(t["metric"]["metric_name"].get<std::string>().starts_with("id_"));
    EXPECT_EQ(t["unit"], "GB");
    mounts.insert(t["metric"]["extra_info"]["metric_prefix"].get<std::string>());
  }
  for (const auto& part : *parts) {
    // A mount point whose usage the test cannot read is not required to appear in the agent's
    // post.
    if (!agent::platform::diskUsage(part.mountPoint)) continue;
    EXPECT_TRUE(mounts.contains(part.mountPoint)) << part.mountPoint;
    std::string old;
    // Every slash is spelled out: "/" gives SlAsH_disk_total and "/boot/efi" gives
    // SlAsHbootSlAsHefi_disk_total.
    for (char c : part.mountPoint) old += c == '/' ? std::string("SlAsH") : std::string(1, c);
    old += "_disk_total";
    EXPECT_TRUE(named.contains(old)) << old;
    // The flat point has no extra_info, so withOrigin returns only the hashed one and totals does
    // not count a disk twice.
    EXPECT_FALSE(named[old]["metric"].contains("extra_info"));
  }
}

TEST_F(MetricsE2E, DetailMonitoringPostsEachTickWithAShortLife) {
  auto files = AgentFiles::defaults(sim_.baseUrl());
  files.conf["DetailMonitorEnable"] = true;
  startAgent(files);
  // The seventh post, index 6, is examined below; by then earlier ticks have given the CPU reading
  // something to be compared with.
  auto detail = sim_.waitForCount(cloudsim::onRoute(Route::DetailedMetricData), 7, 30s);
  ASSERT_GE(detail.size(), 7u) << kymoLog();
  // The ordinary window must still be posted beside the detailed ticks, and its points keep their
  // longer ttl.
  auto window = sim_.waitFor(cloudsim::onRoute(Route::MetricData), 30s);
  ASSERT_TRUE(window.has_value());

  for (const auto& p : parse(detail[6])) EXPECT_EQ(p["ttl"], 3600);
  EXPECT_TRUE(byName(parse(detail[6])).contains("cpu_usage"));
  auto points = parse(*window);
  ASSERT_TRUE(points.is_array());
  for (const auto& p : points) EXPECT_EQ(p["ttl"], 172800);
  EXPECT_NE(kymoLog().find("Detail data monitor is enabled."), std::string::npos);
}

TEST_F(MetricsE2E, APushWithEnableFalseStopsThePosts) {
  startAgent(AgentFiles::defaults(sim_.baseUrl()));
  // A post must be seen before the switch, or the silence checked at the end would prove nothing.
  ASSERT_TRUE(sim_.waitFor(cloudsim::onRoute(Route::MetricData), 30s)) << kymoLog();

  sim_.setDefaultReply(Route::AgentStatus,
                       cloudsim::Reply::json(200, kymoPush(R"({"enable":false,)"
                                                           R"("enable_processes":"[]",)"
                                                           R"("specified_procs":[]})")));
  // The heartbeat is the clock: the first heartbeat after the switch carries the push, and a
  // window being collected meanwhile may still leave; one heartbeat later, nothing may.
  auto isStatus = cloudsim::onRoute(Route::AgentStatus);
  // Waits for n heartbeats recorded after marker. The marker is a count of requests compared with
  // seq, so this relies on seq numbering the requests in order of arrival.
  auto after = [&](std::uint64_t marker, std::size_t n) {
    return sim_.waitForCount(
        [&, marker](const cloudsim::Recorded& r) { return isStatus(r) && r.seq > marker; }, n, 30s);
  };
  ASSERT_GE(after(sim_.requests().size(), 2).size(), 2u);
  const auto quietFrom = sim_.requests().size();
  ASSERT_GE(after(quietFrom, 4).size(), 4u) << "four more periods";
  // Both metric routes are searched, and only past quietFrom, so a window already under way at the
  // switch is not counted.
  auto metricsAfter = sim_.requests([&](const cloudsim::Recorded& r) {
    return r.seq > quietFrom &&
           (r.route == Route::MetricData || r.route == Route::DetailedMetricData);
  });
  EXPECT_TRUE(metricsAfter.empty()) << metricsAfter.size() << " posts after the switch";
}

TEST_F(MetricsE2E, ProcessInformationCarriesTheTopFiveAndEndedProcesses) {
  startAgent(AgentFiles::defaults(sim_.baseUrl()));
  const int gone = deadPid();
  const int self = home_->agentPid();
  // enable_processes is a string that itself holds JSON, hence the escaped quotes, while
  // specified_procs is a plain array. One entry names the live agent and the other a PID without a
  // process, so a single push leads to both kinds of report.
  sim_.setDefaultReply(
      Route::AgentStatus,
      cloudsim::Reply::json(
          200, kymoPush(R"({"enable":true,"enable_processes":"[{\"name\":\"agent\",\"pid\":)" +
                        std::to_string(self) + R"(},{\"name\":\"gone\",\"pid\":)" +
                        std::to_string(gone) + R"(}]","specified_procs":["agent"]})")));

  // Each heartbeat repeats the push, so ended-process reports come every period; the top
  // processes follow once the first top-process measurement is done.
  auto statusesOf = [](const cloudsim::Recorded& r) {
    // Runs on requests of every route, so it must accept any body: whatever lacks a processes
    // array gives an empty list. It avoids the parse helper above, which would record a failure
    // for a body that is not JSON.
    std::vector<bool> out;
    auto doc = agent::utils::json::parse(r.body);
    if (!doc || !doc->is_object() || !doc->contains("processes")) return out;
    if (!(*doc)["processes"].is_array()) return out;
    for (const auto& hp : (*doc)["processes"]) out.push_back(hp["info"]["status"] == true);
    return out;
  };
  auto isInfo = cloudsim::onRoute(Route::ProcessInfo);
  // One false status marks a report of ended processes. The top-process report below is told apart
  // by having at least one entry and no false status.
  auto ended = sim_.waitFor(
      [&](const cloudsim::Recorded& r) {
        auto s = statusesOf(r);
        return isInfo(r) && std::find(s.begin(), s.end(), false) != s.end();
      },
      30s);
  auto top = sim_.waitFor(
      [&](const cloudsim::Recorded& r) {
        auto s = statusesOf(r);
        return isInfo(r) && !s.empty() && std::find(s.begin(), s.end(), false) == s.end();
      },
      60s);
  ASSERT_TRUE(ended.has_value()) << kymoLog();
  ASSERT_TRUE(top.has_value()) << kymoLog();

  auto endedDoc = parse(*ended);
  EXPECT_EQ(endedDoc["instance_id"], instanceId());
  // Only the dead PID may be listed; the agent was named in the same push but is still running.
  ASSERT_EQ(endedDoc["processes"].size(), 1u) << ended->body;
  const auto& info = endedDoc["processes"][0]["info"];
  // The whole object is compared, so an additional field would fail as surely as a wrong value.
  EXPECT_EQ(info, Json::parse(R"({"pid":)" + std::to_string(gone) +
                              R"(,"name":"gone","status":false,"cmdline":"","create_time":0})"));
  EXPECT_EQ(endedDoc["processes"][0]["process_hashid"],
            agent::kymo::collectors::GenerateHashID("gone", gone));

  auto topDoc = parse(*top);
  EXPECT_EQ(topDoc["instance_id"], instanceId());
  EXPECT_LE(topDoc["processes"].size(), 5u);
  for (const auto& hp : topDoc["processes"]) {
    const auto& p = hp["info"];
    EXPECT_EQ(hp["process_hashid"], agent::kymo::collectors::GenerateHashID(
                                        p["name"].get<std::string>(), p["pid"].get<int>()));
    EXPECT_GT(p["create_time"].get<std::int64_t>(), 0);
    EXPECT_LE(p["cmdline"].get<std::string>().size(), 4096u);
  }
  // The limit of five holds for every process post so far, not just the two examined above.
  for (const auto& r : sim_.requests(isInfo)) EXPECT_LE(statusesOf(r).size(), 5u);

  // The monitored agent itself is sampled, and its command line counted, in later windows.
  // The test sees the Windows agent's processes only through the agent.
  auto name = testsupport::windowsAgentUnderTest()
                  ? agent::platform::SysResult<std::string>("agent.exe")
                  : agent::platform::processName(self);
  ASSERT_TRUE(name.has_value());
  // The hash uses the name of the running process, not the label "agent" from the push.
  const std::string prefix = agent::kymo::collectors::GenerateHashID(*name, self);
  auto sampled = sim_.waitFor(
      [&](const cloudsim::Recorded& r) {
        if (r.route != Route::MetricData) return false;
        auto points = agent::utils::json::parse(r.body);
        if (!points || !points->is_array()) return false;
        // Both points must be found in the same post; a window with only one of them does not end
        // the wait.
        bool cpu = false, counted = false;
        for (const auto& p : withOrigin(*points, "proc_cpu"))
          cpu = cpu || p["metric"]["extra_info"]["metric_prefix"] == prefix;
        for (const auto& p : withOrigin(*points, "proc_specified_count"))
          counted = counted || p["metric"]["extra_info"]["custom_proc_name"] == "agent";
        return cpu && counted;
      },
      30s);
  EXPECT_TRUE(sampled.has_value()) << kymoLog();
}
