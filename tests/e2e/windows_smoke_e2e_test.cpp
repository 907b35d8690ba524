// The Windows build's agent.exe under Wine against the simulator on this machine: start-up, the
// metadata service and temporary keys, a signed heartbeat, a metric post, and the stop command.
// Runs when AGENT_UNDER_TEST (or AGENT_WINDOWS_BINARY) names the agent.exe, as
// scripts/test-windows.sh does; skipped otherwise.
#include <gtest/gtest.h>

#include <chrono>

#include "cloudsim/sim.h"
#include "support/agent_home.h"

using namespace std::chrono_literals;
using testsupport::AgentFiles;
using testsupport::AgentHome;

namespace {

cloudsim::Predicate withStatus(std::string status) {
  return [status](const cloudsim::Recorded& r) {
    return r.route == cloudsim::Route::AgentStatus &&
           r.body.find("\"status\":\"" + status + "\"") != std::string::npos;
  };
}

TEST(WindowsSmokeE2E, AgentExeRunsItsMetricsJobAndStops) {
  auto exe = testsupport::windowsAgentBinary();
  if (!exe) GTEST_SKIP() << "no Windows agent named by AGENT_WINDOWS_BINARY";
  cloudsim::Sim sim;
  ASSERT_TRUE(sim.start());

  {
    AgentHome version(AgentFiles::defaults(sim.baseUrl()), *exe);
    ASSERT_TRUE(version.start({"-v"}));
    ASSERT_TRUE(version.waitExit(60s));
    EXPECT_EQ(version.output(), "1.1.5\n") << "exact bytes, no carriage return";
  }

  AgentHome home(AgentFiles::defaults(sim.baseUrl()), *exe);
  // Minute work every 2 seconds.
  ASSERT_TRUE(home.start({}, {{"AGENT_TIME_SCALE", "30"}}));
  ASSERT_TRUE(home.waitForOutput("Agent starts successfully.", 60s)) << home.output();

  EXPECT_TRUE(sim.waitFor(cloudsim::onRoute(cloudsim::Route::MetaData), 30s));
  EXPECT_TRUE(sim.waitFor(cloudsim::onRoute(cloudsim::Route::SecurityKey), 30s));
  auto beat = sim.waitFor(withStatus("running"), 60s);
  ASSERT_TRUE(beat) << home.output();
  EXPECT_TRUE(beat->verification.accepted()) << beat->verification.reason;
  EXPECT_NE(beat->body.find("\"os_name\":\"windows\""), std::string::npos) << beat->body;
  auto metrics = sim.waitFor(cloudsim::onRoute(cloudsim::Route::MetricData), 60s);
  ASSERT_TRUE(metrics);
  EXPECT_TRUE(metrics->verification.accepted()) << metrics->verification.reason;
  EXPECT_NE(metrics->body.find("mem_usedPercent"), std::string::npos) << metrics->body;

  AgentHome stop(AgentFiles::defaults(sim.baseUrl()), *exe);
  ASSERT_TRUE(stop.start({"stop"}));
  auto status = stop.waitExit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  auto notice = sim.waitFor(withStatus("stopped"), 10s);
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->verification.accepted()) << notice->verification.reason;
}

}  // namespace
