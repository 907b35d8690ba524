// The real agent against the simulator: identity from the metadata service, temporary keys on
// every request, the switch to the file's keys after repeated rejections, the local port range.
#include <gtest/gtest.h>

#include <set>

#include "cloudsim/sim.h"
#include "support/agent_home.h"

using namespace std::chrono_literals;
using cloudsim::Recorded;
using cloudsim::Reply;
using cloudsim::Route;
using testsupport::AgentFiles;
using testsupport::AgentHome;

namespace {

constexpr const char* TIME_SCALE = "30";  // a heartbeat every 2 s

// Each test prepares its own configuration files and hands them to startAgent, which returns once
// the agent has reported its start. The simulator must be running before that, as the files are
// built from its base URL.
class IdentityE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim.start()); }
  std::unique_ptr<AgentHome> startAgent(AgentFiles files) {
    auto home = std::make_unique<AgentHome>(std::move(files));
    EXPECT_TRUE(home->start({}, {{"AGENT_TIME_SCALE", TIME_SCALE}}));
    EXPECT_TRUE(home->waitForOutput("Agent starts successfully.", 20s)) << home->output();
    return home;
  }
  cloudsim::Sim sim;
};

}  // namespace

TEST_F(IdentityE2E, IdentityFromMetadataAndTemporaryKeysOnEveryRequest) {
  auto files = AgentFiles::defaults(sim.baseUrl());
  // Deliberately wrong identities: if the agent preferred the file to the metadata service, the
  // path, header and body checks below would see them.
  files.conf["ProjectId"] = "stale-project";
  files.conf["InstanceId"] = "stale-instance";
  auto home = startAgent(files);

  auto beats = sim.waitForCount(cloudsim::onRoute(Route::AgentStatus), 2, 20s);
  ASSERT_EQ(beats.size(), 2u);
  cloudsim::MetadataDoc meta;
  // Read once, after the beats, and compared with both of them, so the check expects one temporary
  // key to serve the whole run.
  auto key = sim.currentTemporaryKey();
  for (const Recorded& r : beats) {
    EXPECT_EQ(r.project, meta.projectId) << "the path carries the metadata's project";
    EXPECT_EQ(*r.header("X-Project-Id"), meta.projectId);
    EXPECT_NE(r.body.find("\"instance_id\":\"" + meta.instanceId + "\""), std::string::npos)
        << r.body;
    EXPECT_TRUE(r.verification.accepted()) << r.verification.reason;
    EXPECT_TRUE(r.verification.temporaryKey);
    ASSERT_NE(r.header("X-Security-Token"), nullptr);
    EXPECT_EQ(*r.header("X-Security-Token"), key.token);
  }
  // Widens the signature check from the two heartbeats to each POST recorded so far, whatever its
  // route.
  for (const Recorded& r : sim.requests()) {
    if (r.method == "POST") {
      EXPECT_TRUE(r.verification.accepted()) << r.path;
    }
  }
  // Secrets never reach the agent's own logs.
  std::string logs = home->readFile("logs/kymo.log") + home->readFile("logs/mavro.log") +
                     home->readFile("logs/common.log");
  // On empty logs the two searches below would succeed without proving anything.
  EXPECT_FALSE(logs.empty());
  EXPECT_EQ(logs.find(key.secret), std::string::npos);
  EXPECT_EQ(logs.find(key.token), std::string::npos);
}

TEST_F(IdentityE2E, ThreeRejectionsSwitchToTheFileKeys) {
  // Makes the file's pair known to the simulator, which must verify signatures made with it once
  // the agent has switched.
  sim.registerKey("FILEAK", "FILESK");
  auto files = AgentFiles::defaults(sim.baseUrl());
  files.conf["AccessKey"] = "FILEAK";
  files.conf["SecretKey"] = "FILESK";
  // Every signed endpoint answers 401 three times; other requests in between would reset the count
  // only with a non-401 answer, and they get none until the three are used up.
  sim.enqueue(cloudsim::Match::prefix("/V1.0/"),
              {Reply::json(401), Reply::json(401), Reply::json(401)});
  auto home = startAgent(files);

  auto fileSigned =
      sim.waitFor([](const Recorded& r) { return r.verification.accessKey == "FILEAK"; }, 30s);
  ASSERT_TRUE(fileSigned) << "no request was signed with the file's keys";
  EXPECT_TRUE(fileSigned->verification.accepted()) << fileSigned->verification.reason;
  // The token belongs to the temporary keys; a request signed with the file's keys must not carry
  // it along.
  EXPECT_EQ(fileSigned->header("X-Security-Token"), nullptr);
  std::size_t rejectedBefore = 0;
  for (const Recorded& r : sim.requests()) {
    // Stops at the first request signed with the file's keys, so that only what came before the
    // switch is counted. This depends on the requests being listed in the order of `seq`.
    if (r.seq >= fileSigned->seq) break;
    if (r.method == "POST") {
      EXPECT_TRUE(r.verification.temporaryKey) << "before the switch: temporary keys";
      if (r.status == 401) ++rejectedBefore;
    }
  }
  // Exactly three: a smaller count would mean that the agent switched too early, a larger one that
  // it kept on with rejected keys.
  EXPECT_EQ(rejectedBefore, 3u);
}

TEST_F(IdentityE2E, SourcePortsStayInTheConfiguredRange) {
  auto files = AgentFiles::defaults(sim.baseUrl());
  // The range starts at ClientPort and holds PortNum ports: 43100 + 50 = 43150, so 43149 is the
  // last port allowed and the upper check is a strict one.
  files.conf["ClientPort"] = 43100;
  files.conf["PortNum"] = 50;
  auto home = startAgent(files);
  auto beats = sim.waitForCount(cloudsim::onRoute(Route::AgentStatus), 2, 20s);
  ASSERT_EQ(beats.size(), 2u);
  auto all = sim.requests();
  ASSERT_GE(all.size(), 4u) << "metadata, keys and two heartbeats";
  // Goes over all requests, not just the heartbeats, because the metadata and key fetches must
  // keep to the range as well.
  for (const Recorded& r : all) {
    EXPECT_GE(r.sourcePort, 43100) << r.path;
    EXPECT_LT(r.sourcePort, 43150) << r.path;
  }
}
