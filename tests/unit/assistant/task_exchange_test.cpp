// The pull and reply exchanges with the assistant's server, and what they do to the registry.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloudsim/sim.h"
#include "core/assistant/config/assistant_client.h"
#include "core/assistant/task/model/task_pulled.h"
#include "core/assistant/task/pull.h"
#include "core/assistant/task/reply.h"
#include "core/assistant/task/task_kinds.h"
#include "core/assistant/task/task_state.h"
#include "core/runtime/event_loop.h"
#include "core/runtime/thread_set.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/test_context.h"
#include "support/wait.h"

using namespace agent::assistant::task;
using namespace std::chrono_literals;
using cloudsim::Match;
using cloudsim::Reply;
using cloudsim::Route;
using testsupport::writeText;

namespace {

// Runs the real client against a simulated server. SetUp goes in a fixed order: the simulator has
// to be up before its address can go into conf.json, and the metadata, the file and the key are in
// place before the context and the client that depend on them are built.
class TaskExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start());
    setAppTask("app-task-1");
    writeText(
        dir_.str() + "/conf.json",
        R"({"AccessKey":"ak","SecretKey":"sk","MetadataEndpoint":")" + sim_.baseUrl() + R"("})");
    sim_.registerKey("ak", "sk");
    ctx_ = std::make_unique<testsupport::TestContext>(dir_.str());
    client_ =
        std::make_unique<agent::assistant::config::AssistantClient>(ctx_->get(), sim_.baseUrl());
  }

  // The metadata service names the instance, the project and the app-task value.
  void setAppTask(const std::string& appTask) {
    cloudsim::MetadataDoc meta;
    meta.instanceId = "inst-1";
    meta.projectId = "proj-1";
    meta.appTask = appTask;
    sim_.setMetadata(meta);
  }

  void answerPull(const std::string& body) {
    sim_.enqueue(Match::of(Route::TaskPull), Reply::json(200, body));
  }

  // Registers a task with one execution put straight into the given state. The execution has no
  // operations and is never started, so nothing changes its state behind the test's back. A
  // scheduled task gets a CronJob without jobs, which is enough to make it count as scheduled. The
  // id should be free; a test that reuses one erases it first.
  TaskPtr addTask(const std::string& id, std::string_view state, bool scheduled = false) {
    auto p = std::make_shared<TaskPulled>();
    p->TaskId = "task-" + id;
    p->InvocationId = id;
    auto task = std::make_shared<Task>(p);
    auto entity = std::make_shared<TaskExecEntity>(p, nullptr, loop_);
    entity->setState(state);
    task->pushTaskExec(entity);
    if (scheduled) task->setCron(std::make_shared<CronJob>(loop_, env_.location));
    registry_.insertIfAbsent(task);
    return task;
  }

  // Declaration order matters: loop_ is built on clock_, and env_ on registry_, loop_ and
  // waiters_, so each must follow what it uses. Destruction runs the other way, so client_ also
  // goes before ctx_.
  testsupport::TempDir dir_{"assistant"};
  cloudsim::Sim sim_;
  std::unique_ptr<testsupport::TestContext> ctx_;
  std::unique_ptr<agent::assistant::config::AssistantClient> client_;
  TaskMap registry_;
  testsupport::ManualClock clock_;
  agent::runtime::EventLoop loop_{clock_};
  agent::runtime::ThreadSet waiters_;
  TaskEnv env_{registry_, loop_, waiters_, cron::getCSTLocation()};
};

TEST_F(TaskExchange, APullPostsTheAppTaskSignedAndAnEmptyAppTaskSendsNoBody) {
  answerPull(R"({"tasks":[{"invocation_id":"a","command":"CANCEL"}]})");
  auto tasks = pullTasks(*client_);
  ASSERT_EQ(tasks.size(), 1u);
  auto req = sim_.waitFor(cloudsim::onRoute(Route::TaskPull), 5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->path, "/V1.0/proj-1/task/pull/inst-1");
  EXPECT_EQ(req->body, R"({"invoke_scope":"APPTASK","resources":"app-task-1"})");
  // The simulator checks the signature against the key pair registered in SetUp.
  EXPECT_TRUE(req->verification.accepted()) << req->verification.reason;

  setAppTask("");
  // The client goes first because it was built from the context replaced on the next line. Both
  // are built anew after the metadata change, so that the pull starts from the empty value.
  client_.reset();
  ctx_ = std::make_unique<testsupport::TestContext>(dir_.str());
  client_ =
      std::make_unique<agent::assistant::config::AssistantClient>(ctx_->get(), sim_.baseUrl());
  // Without this the wait below could find the first pull, which did have a body.
  sim_.clearRequests();
  pullTasks(*client_);
  auto bare = sim_.waitFor(cloudsim::onRoute(Route::TaskPull), 5s);
  ASSERT_TRUE(bare);
  // The raw body is compared, since even "{}" would be wrong here. No answer was queued for this
  // pull and its result is not looked at; the request alone matters.
  EXPECT_EQ(bare->rawBody, "");
}

TEST_F(TaskExchange, FailedPullsYieldNothing) {
  testsupport::LogCapture log(agent::logs::assistantLogger());
  // "{}" would be a good answer with status 200, so it is the status that makes this pull fail.
  // Both failures return the same empty list, and the log line is what tells them apart.
  sim_.enqueue(Match::of(Route::TaskPull), Reply::json(500, "{}"));
  EXPECT_TRUE(pullTasks(*client_).empty());
  EXPECT_TRUE(
      log.contains("[pullTasks]Request server succeeded but status code is 500(should be "
                   "200), url is " +
                   sim_.baseUrl() + "/V1.0/proj-1/task/pull/inst-1"));
  answerPull("tasks: none");
  EXPECT_TRUE(pullTasks(*client_).empty());
  EXPECT_TRUE(log.contains("[pullTasks]Failed to unmarshal response [tasks: none]"));
}

TEST_F(TaskExchange, RegistrationKeepsTheFirstDescriptionOfAnInvocation) {
  // The id is repeated inside one answer ("second") and again in a later one ("third"), and both
  // must lose to "first".
  answerPull(R"({"tasks":[{"invocation_id":"a","task_id":"first","command":"CANCEL",)"
             R"("timeout":10},{"invocation_id":"a","task_id":"second","command":"CANCEL"}]})");
  pullTasksExec(*client_, env_);
  answerPull(R"({"tasks":[{"invocation_id":"a","task_id":"third","command":"CANCEL"}]})");
  pullTasksExec(*client_, env_);
  ASSERT_EQ(registry_.size(), 1u);
  auto task = registry_.find("a");
  EXPECT_EQ(task->TaskPulled->TaskId, "first");
  // The task runs on its own after registration, so its end has to be waited for. A single
  // execution afterwards shows that the repeats did not start it again.
  ASSERT_TRUE(testsupport::waitUntil([&] { return task->getTaskState() == STATE_SUCCEEDED; }));
  EXPECT_EQ(task->executions().size(), 1u);
}

TEST_F(TaskExchange, UnknownKindsAndRejectedSchedulesStayHarmless) {
  // Kinds are matched by exact case, so "run_shell" is unknown although its schedule is valid. The
  // other task is the reverse: a known kind whose six-field schedule has 61 in the seconds place,
  // out of the range 0 to 59.
  answerPull(R"({"tasks":[{"invocation_id":"lower","command":"run_shell","cron":"@every 1s"},)"
             R"({"invocation_id":"badcron","command":"CANCEL","cron":"61 * * * * *"}]})");
  pullTasksExec(*client_, env_);
  auto lower = registry_.find("lower");
  ASSERT_TRUE(lower);
  EXPECT_FALSE(lower->scheduled()) << "a kind nothing can run is never scheduled";
  EXPECT_EQ(lower->getTaskState(), STATE_FAILED);
  EXPECT_NE(lower->getTaskOutput().find("not supported"), std::string::npos);

  auto bad = registry_.find("badcron");
  ASSERT_TRUE(bad);
  // The task still counts as scheduled, and a scheduled task reports RUNNING until it is
  // cancelled. That is why the task says RUNNING while its only execution stays CREATED.
  EXPECT_TRUE(bad->scheduled());
  EXPECT_EQ(bad->getTaskState(), STATE_RUNNING);
  EXPECT_EQ(bad->executions().front()->State(), STATE_CREATED) << "never started";
}

TEST_F(TaskExchange, AcknowledgedFinalStatesLeaveTheRegistryAndTheFirstUnknownIdStopsTheRest) {
  addTask("done", STATE_SUCCEEDED);
  addTask("running", STATE_RUNNING);
  addTask("cron-running", STATE_FAILED, true);  // reported RUNNING
  addTask("cron-canceled", STATE_CANCELED, true);
  addTask("late", STATE_TIMEOUT);
  auto body = getTasks(registry_, "inst-1");
  ASSERT_EQ(body.Tasks.size(), 5u);

  ReplyTaskRespBody resp;
  // The names are taken in this order. "done" and "cron-canceled" were sent with final states and
  // go; "running" and "cron-running" were sent as RUNNING and stay. "ghost" matches no row and
  // ends the pass, so "late" stays although TIMEOUT is final.
  resp.SucceededList = {"done", "running", "cron-running", "cron-canceled", "ghost", "late"};
  updateTasks(registry_, resp, body.Tasks);
  EXPECT_FALSE(registry_.find("done"));
  EXPECT_TRUE(registry_.find("running"));
  EXPECT_TRUE(registry_.find("cron-running"));
  EXPECT_FALSE(registry_.find("cron-canceled"));
  EXPECT_TRUE(registry_.find("late")) << "ids after an unknown one are not looked at";
}

TEST_F(TaskExchange, TheSentStatusDecidesNotTheCurrentOne) {
  auto task = addTask("a", STATE_RUNNING);
  auto body = getTasks(registry_, "inst-1");
  // The state changes after the rows were read. The acknowledged row said RUNNING, so the server
  // has not seen SUCCEEDED yet; removing the task now would lose that result.
  task->executions().front()->setState(STATE_SUCCEEDED);
  updateTasks(registry_, {{"a"}, {}}, body.Tasks);
  EXPECT_TRUE(registry_.find("a"));
}

// Overlapping reply passes: a pass acknowledges a task that an earlier pass has removed already
// and a pull has registered again under the same id. Only the task a row was read from is
// removed; the new one stays to be reported, whether the answer names it first or second.
TEST_F(TaskExchange, AnAcknowledgementRemovesOnlyTheTaskItsReportWasReadFrom) {
  struct Case {
    const char* what;
    std::string_view newState;
    bool newScheduled;
  };
  for (const Case& c : {Case{"new one running", STATE_RUNNING, false},
                        Case{"new one finished", STATE_SUCCEEDED, false},
                        Case{"new one scheduled", STATE_CANCELED, true}}) {
    // Clears what the previous round left: a task reported as RUNNING survives even its own
    // acknowledgement.
    registry_.erase("a");
    addTask("a", STATE_SUCCEEDED);
    auto older = getTasks(registry_, "inst-1");  // a slow pass's snapshot
    // Both snapshots are read from the same task. The faster pass removes it, and the older rows
    // then refer to a task that is no longer registered.
    auto faster = getTasks(registry_, "inst-1");
    updateTasks(registry_, {{"a"}, {}}, faster.Tasks);
    ASSERT_FALSE(registry_.find("a")) << c.what;

    // Same id, different Task object. The check below compares pointers, because finding some task
    // under "a" would not be enough.
    auto again = addTask("a", c.newState, c.newScheduled);  // pulled again
    updateTasks(registry_, {{"a"}, {}}, older.Tasks);
    EXPECT_EQ(registry_.find("a"), again) << c.what << ": the new registration lost its result";

    // Its own report, once acknowledged, removes it.
    updateTasks(registry_, {{"a"}, {}}, getTasks(registry_, "inst-1").Tasks);
    // Only the running one stays. The finished one and the cancelled scheduled one were reported
    // with final states, so their own acknowledgement removes them.
    EXPECT_EQ(registry_.find("a") == nullptr, c.newState != STATE_RUNNING) << c.what;
  }
}

TEST_F(TaskExchange, AReplyPassReportsTheRegistryAndRemovesOnlyWhenAcknowledged) {
  addTask("a", STATE_SUCCEEDED);
  // The body does acknowledge "a", so the task can only survive if any status other than 200 keeps
  // the body from being used.
  sim_.enqueue(Match::of(Route::TaskReply), Reply::json(201, R"({"succeeded_list":["a"]})"));
  replyTaskExec(*client_, registry_);
  EXPECT_TRUE(registry_.find("a")) << "201 is a failure";
  auto req = sim_.waitFor(cloudsim::onRoute(Route::TaskReply), 5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->path, "/V1.0/proj-1/task/reply");
  EXPECT_EQ(req->body, R"({"instance_id":"inst-1","tasks":[{"task_id":"task-a",)"
                       R"("invocation_id":"a","status":"SUCCEEDED","err_no":"","output":""}]})");

  sim_.enqueue(Match::of(Route::TaskReply), Reply::json(200, R"({"succeeded_list":["a"]})"));
  replyTaskExec(*client_, registry_);
  EXPECT_FALSE(registry_.find("a"));
  // Forgets the two earlier replies, so that any request found below can only come from the third
  // pass.
  sim_.clearRequests();
  replyTaskExec(*client_, registry_);
  EXPECT_TRUE(sim_.requests(cloudsim::onRoute(Route::TaskReply)).empty())
      << "an empty registry sends nothing";
}

}  // namespace
