// The assistant service in-process: its tickers drive the heartbeat, the puller and the reply.
#include "core/assistant/assistant.h"

#include <gtest/gtest.h>

#include "cloudsim/documents.h"
#include "cloudsim/scenario.h"
#include "cloudsim/sim.h"
#include "support/temp_dir.h"
#include "support/test_context.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using cloudsim::Match;
using cloudsim::Reply;
using cloudsim::Route;

namespace {

TEST(AssistantService, TheSwitchFromTheHeartbeatStartsPullsAndTasksAreReportedUntilAcknowledged) {
  cloudsim::Sim sim;
  ASSERT_TRUE(sim.start());
  sim.setDefaultReply(Route::AssistantHeartbeat,
                      Reply::json(200, cloudsim::assistantHeartbeatJson(true)));
  cloudsim::acknowledgeTaskReplies(sim);
  testsupport::TempDir dir("assistant");
  testsupport::writeText(dir.str() + "/conf.json",
                         R"({"MetadataEndpoint":")" + sim.baseUrl() + R"("})");
  testsupport::writeText(dir.str() + "/conf_assistant.json",
                         R"({"Endpoint":")" + sim.baseUrl() + R"("})");
  testsupport::FastClock clock(20ms);
  testsupport::TestContext ctx(dir.str(), clock);
  agent::assistant::Assistant assistant(ctx.get(), {});  // conf_assistant.json is there
  assistant.Init();
  assistant.Start();
  ASSERT_TRUE(sim.waitFor(cloudsim::onRoute(Route::AssistantHeartbeat), 10s));
  ASSERT_TRUE(sim.waitFor(cloudsim::onRoute(Route::TaskPull), 10s)) << "the switch is on";
  sim.enqueue(Match::of(Route::TaskPull),
              Reply::json(200, R"({"tasks":[{"invocation_id":"c","command":"CANCEL",)"
                               R"("timeout":10,"cmd_meta":{"invocation_id":"none"}}]})"));
  auto reply = sim.waitFor(
      [](const cloudsim::Recorded& r) {
        return r.route == Route::TaskReply &&
               r.body.find(R"("invocation_id":"c","status":"SUCCEEDED")") != std::string::npos;
      },
      10s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(testsupport::waitUntil([&] { return assistant.registry().size() == 0; }));
}

}  // namespace
