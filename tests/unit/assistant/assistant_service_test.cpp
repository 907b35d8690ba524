// The assistant service in-process: its tickers drive the heartbeat, the puller and the reply.
#include "core/assistant/assistant.h"

#include <gtest/gtest.h>

#include "cloudsim/documents.h"
#include "cloudsim/scenario.h"
#include "cloudsim/sim.h"
#include "core/assistant/task/task_state.h"
#include "support/manual_clock.h"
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
  // The first pull brings a task that cancels an invocation nobody knows: it succeeds at once.
  sim.enqueue(Match::of(Route::TaskPull),
              Reply::json(200, R"({"tasks":[{"invocation_id":"c","command":"CANCEL",)"
                               R"("timeout":10,"cmd_meta":{"invocation_id":"none"}}]})"));
  testsupport::ManualClock clock;
  testsupport::TestContext ctx(dir.str(), clock);
  agent::assistant::Assistant assistant(ctx.get(), {});  // conf_assistant.json is there
  assistant.Init();
  assistant.Start();
  const auto pulls = [&] { return sim.requests(cloudsim::onRoute(Route::TaskPull)).size(); };

  // The reply (5 s) and pull (10 s) ticks find nothing to do; the heartbeat's (60 s) brings the
  // switch.
  clock.advance(60s);
  ASSERT_TRUE(sim.waitFor(cloudsim::onRoute(Route::AssistantHeartbeat), 10s));
  ASSERT_TRUE(testsupport::waitUntil([&] { return assistant.Switch().size() == 1; }));
  EXPECT_EQ(pulls(), 0u) << "no pull while the switch is off";

  // The next pull tick takes the switch, and pulls from the one after on.
  clock.advance(10s);
  ASSERT_TRUE(testsupport::waitUntil([&] { return assistant.Switch().size() == 0; }));
  clock.advance(10s);
  ASSERT_TRUE(sim.waitFor(cloudsim::onRoute(Route::TaskPull), 60s)) << "the switch is on";
  EXPECT_EQ(pulls(), 1u);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    auto task = assistant.registry().find("c");
    return task && task->getTaskState() == agent::assistant::task::STATE_SUCCEEDED;
  }));

  // A reply tick reports it; the acknowledgement takes it out of the registry.
  clock.advance(5s);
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
