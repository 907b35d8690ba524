// One execution's state machine and listener, and a task's list of executions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/assistant/task/task_exec_entity.h"
#include "core/assistant/task/task_fsm.h"
#include "core/assistant/task/task_registry.h"
#include "core/assistant/task/task_state.h"
#include "core/runtime/event_loop.h"
#include "support/manual_clock.h"
#include "support/wait.h"
#include "unit/assistant/task_fake_kind.h"

using namespace agent::assistant::task;
using namespace std::chrono_literals;
using testsupport::FakeKind;
using testsupport::FakeKindState;

namespace {

// The default of 60 seconds never runs out by itself, because the tests use a manual clock that
// stands still until a test moves it.
TaskPulledPtr pulled(std::int64_t timeout = 60, std::string id = "inv-1") {
  auto t = std::make_shared<TaskPulled>();
  t->TaskId = "task-1";
  t->InvocationId = std::move(id);
  t->Command = "RUN_SHELL";
  t->Timeout = timeout;
  return t;
}

// One execution together with the state of its fake operations. The entity owns the FakeKind, and
// the test shares the FakeKindState with it, so a test can count calls, order failures and end the
// work from outside.
struct Exec {
  std::shared_ptr<FakeKindState> kind = std::make_shared<FakeKindState>();
  TaskExecEntityPtr entity;
  Exec(agent::runtime::EventLoop& loop, std::int64_t timeout = 60, std::string id = "inv-1") {
    entity = std::make_shared<TaskExecEntity>(pulled(timeout, std::move(id)),
                                              std::make_unique<FakeKind>(kind), loop);
  }
  // Polls for up to five seconds of real time, independent of the manual clock. Events posted to
  // an execution are handled by its listener, not by the caller, so a state has to be waited for.
  bool waitState(std::string_view s) {
    return testsupport::waitUntil([&] { return entity->State() == s; }, 5s);
  }
  // An execution has ended when its listener is gone, which is a stronger statement than having
  // reached some state.
  bool waitEnded() {
    return testsupport::waitUntil([&] { return !entity->listening(); }, 5s);
  }
};

TEST(TaskFsm, EveryPairOfStateAndEventFollowsTheTable) {
  struct Case {
    std::string_view from, event, to;
    bool row;
  };
  const std::vector<Case> cases = {
      {STATE_CREATED, EVENT_RUN, STATE_RUNNING, true},
      {STATE_RUNNING, EVENT_PAUSE, STATE_SLEEPING, true},
      {STATE_SLEEPING, EVENT_CARRY_ON, STATE_RUNNING, true},
      {STATE_RUNNING, EVENT_TIMEOUT, STATE_TIMEOUT, true},
      {STATE_RUNNING, EVENT_RETURN_NONZERO, STATE_FAILED, true},
      {STATE_RUNNING, EVENT_RETURN_ZERO, STATE_SUCCEEDED, true},
      {STATE_RUNNING, EVENT_CANCEL, STATE_CANCELED, true},
      {STATE_CREATED, EVENT_CANCEL, STATE_CANCELED, true},
      // No row: the state stays.
      {STATE_CREATED, EVENT_TIMEOUT, STATE_CREATED, false},
      {STATE_CREATED, EVENT_RETURN_ZERO, STATE_CREATED, false},
      {STATE_RUNNING, EVENT_RUN, STATE_RUNNING, false},
      {STATE_SLEEPING, EVENT_CANCEL, STATE_SLEEPING, false},
      {STATE_SUCCEEDED, EVENT_CANCEL, STATE_SUCCEEDED, false},
      {STATE_FAILED, EVENT_RUN, STATE_FAILED, false},
      {STATE_TIMEOUT, EVENT_RETURN_ZERO, STATE_TIMEOUT, false},
      {STATE_CANCELED, EVENT_CANCEL, STATE_CANCELED, false},
  };
  testsupport::ManualClock clock;
  agent::runtime::EventLoop loop{clock};
  for (const auto& c : cases) {
    Exec e(loop);
    // Sets the state without any event, so that the entity agrees with the state that is passed to
    // Call as an argument.
    e.entity->setState(c.from);
    auto r = TaskFSM().Call(c.from, c.event, *e.entity);
    EXPECT_EQ(r.has_value(), c.row) << c.from << " " << c.event;
    EXPECT_EQ(e.entity->State(), c.to) << c.from << " " << c.event;
    // An event without a row is an error that leaves the state alone. The text ends with a line
    // break, which is part of what is compared.
    if (!c.row) {
      EXPECT_EQ(r.error().message(), "state machine error: cannot find transition for event [" +
                                         std::string(c.event) + "] when in state [" +
                                         std::string(c.from) + "]\n");
    }
  }
}

TEST(TaskFsm, ActionsCallTheirOperationAndAFailedOneKeepsTheState) {
  testsupport::ManualClock clock;
  agent::runtime::EventLoop loop{clock};
  Exec e(loop);
  e.kind->failCancel = true;
  e.entity->setState(STATE_RUNNING);
  // The timeout's action is to cancel the work. Call still succeeds when that action fails, so the
  // unchanged state is the only sign of the failure.
  ASSERT_TRUE(TaskFSM().Call(STATE_RUNNING, EVENT_TIMEOUT, *e.entity));
  EXPECT_EQ(e.kind->count(e.kind->cancels), 1);
  EXPECT_EQ(e.entity->State(), STATE_RUNNING) << "a failed cancel must not record TIMEOUT";

  // Works because the failed timeout left the execution in RUNNING.
  ASSERT_TRUE(TaskFSM().Call(STATE_RUNNING, EVENT_PAUSE, *e.entity));
  EXPECT_EQ(e.kind->count(e.kind->pauses), 1);
  ASSERT_TRUE(TaskFSM().Call(STATE_SLEEPING, EVENT_CARRY_ON, *e.entity));
  EXPECT_EQ(e.kind->count(e.kind->carryOns), 1);
  // Two entries for the two moves that succeeded. Neither the direct setState nor the timeout
  // whose cancel failed left one.
  EXPECT_EQ(e.entity->States(), (std::vector<std::string>{"RUNNING", "SLEEPING"}));

  EXPECT_FALSE(ExecTaskAction("ACTION_JUMP", *e.entity)) << "an unknown action fails";
}

TEST(TaskFsm, StateMachineWithAnEmptyActionMatchesWithoutCalling) {
  // All three hooks share one counter, so 0 proves that none was called and 1 that just a single
  // hook was.
  struct Counting : EventProcessor<int> {
    int calls = 0;
    void OnExit(std::string_view, int&) override { ++calls; }
    void Action(std::string_view, std::string_view, std::string_view, int&) override { ++calls; }
    void OnEnter(std::string_view, int&) override { ++calls; }
  } p;
  // Two rows match "go" in state A. The first has an empty action and hides the second, whose
  // "act" would otherwise raise the counter.
  StateMachine<int> m({{"A", "go", "B", ""}, {"A", "go", "C", "act"}, {"A", "stay", "A", "act"}},
                      p);
  int arg = 0;
  EXPECT_TRUE(m.Call("A", "go", arg));
  EXPECT_EQ(p.calls, 0) << "the first matching row wins, even with no action";
  EXPECT_TRUE(m.Call("A", "stay", arg));
  EXPECT_EQ(p.calls, 1) << "a row that keeps the state calls only its action";
}

TEST(TaskListener, ReturnCodesEndTheExecutionWithTheirState) {
  testsupport::ManualClock clock;
  agent::runtime::EventLoop loop{clock};
  // Zero alone means success; a negative code fails just like a positive one.
  for (auto [code, want] :
       {std::pair{0, STATE_SUCCEEDED}, std::pair{7, STATE_FAILED}, std::pair{-1, STATE_FAILED}}) {
    Exec e(loop);
    e.entity->Start();
    // The fake stores the completion inside Run. Calling finish before that would find an empty
    // completion and do nothing, and the wait for the end would run out.
    ASSERT_TRUE(e.waitState(STATE_RUNNING));
    e.kind->finish(code, "out-" + std::to_string(code));
    ASSERT_TRUE(e.waitEnded());
    EXPECT_EQ(e.entity->State(), want);
    EXPECT_EQ(e.entity->Output(), "out-" + std::to_string(code));
    // The newest event is at the front.
    EXPECT_EQ(e.entity->Events().front(), code == 0 ? EVENT_RETURN_ZERO : EVENT_RETURN_NONZERO);
  }
}

TEST(TaskListener, ATimeoutOfZeroRunsThenTimesOutAndStopsTheWork) {
  testsupport::ManualClock clock;
  agent::runtime::EventLoop loop{clock};
  // With 0 seconds the timeout is due at once, without moving the clock. The work must still be
  // started first, so the history, newest first, reads TIMEOUT, then RUN.
  Exec e(loop, 0);
  e.entity->Start();
  ASSERT_TRUE(e.waitEnded());
  EXPECT_EQ(e.entity->State(), STATE_TIMEOUT);
  EXPECT_EQ(e.kind->count(e.kind->runs), 1);
  EXPECT_EQ(e.kind->count(e.kind->cancels), 1);
  EXPECT_EQ(e.entity->Events(), (std::vector<std::string>{"EVENT_TIMEOUT", "EVENT_RUN"}));
  // The work's late end finds the listener gone: nothing changes and nothing waits.
  e.kind->finish(0, "late");
  EXPECT_EQ(e.entity->State(), STATE_TIMEOUT);
}

TEST(TaskListener, TheTimeoutFallsTheTasksSecondsAfterTheStartOnTheLoopsClock) {
  testsupport::ManualClock clock;
  // Taken before Start. The manual clock does not move in between, so the difference at the end
  // can be compared with exactly 90 seconds.
  const auto t0 = clock.steadyNow();
  agent::runtime::EventLoop loop{clock};
  Exec e(loop, 90);
  e.entity->Start();
  ASSERT_TRUE(e.waitState(STATE_RUNNING));
  // Jumps straight to the earliest pending deadline. Waiting for RUNNING first matters, and the
  // assertion fails if no timeout is pending by then.
  ASSERT_TRUE(clock.advanceToNextDeadline());
  ASSERT_TRUE(e.waitEnded());
  EXPECT_EQ(e.entity->State(), STATE_TIMEOUT);
  EXPECT_EQ(clock.steadyNow() - t0, 90s);
  EXPECT_EQ(e.kind->count(e.kind->cancels), 1);
}

TEST(TaskListener, WorkThatEndsInsideRunBeatsAnImmediateTimeout) {
  testsupport::ManualClock clock;
  agent::runtime::EventLoop loop{clock};
  Exec e(loop, 0);
  // The fake calls the completion before Run returns, so the result is already there when the
  // timeout of 0 seconds comes up, and it must win.
  e.kind->finishInRun = 0;
  e.entity->Start();
  ASSERT_TRUE(e.waitEnded());
  EXPECT_EQ(e.entity->State(), STATE_SUCCEEDED);
}

TEST(TaskListener, AFailedStartStaysCreatedThroughTheTimeoutUntilACancel) {
  testsupport::ManualClock clock;
  agent::runtime::EventLoop loop{clock};
  Exec e(loop, 0);
  // Run returns an error, so the state stays CREATED. The table has no row for a timeout in
  // CREATED, so that event changes nothing and the listener goes on. A cancel does have a row
  // there, and it ends the execution.
  e.kind->failRun = true;
  e.entity->Start();
  // The state never changes here, so the number of recorded events is the only progress that can
  // be waited for.
  ASSERT_TRUE(testsupport::waitUntil([&] { return e.entity->Events().size() == 2; },
                                     5s));  // RUN, then the timeout's event
  EXPECT_EQ(e.entity->State(), STATE_CREATED);
  EXPECT_TRUE(e.entity->listening());
  e.entity->postEvent(EVENT_CANCEL);
  ASSERT_TRUE(e.waitEnded());
  EXPECT_EQ(e.entity->State(), STATE_CANCELED);
}

TEST(TaskListener, CancelsOfAFinishedExecutionNeverBlockAndChangeNothing) {
  testsupport::ManualClock clock;
  agent::runtime::EventLoop loop{clock};
  Exec e(loop);
  e.kind->finishInRun = 0;
  e.entity->Start();
  ASSERT_TRUE(e.waitEnded());
  // Nobody takes these events any more. A hundred of them would expose a bounded queue whose
  // sender waits for room: the test would hang here. The counter below shows that none reached the
  // operations.
  for (int i = 0; i < 100; ++i) e.entity->postEvent(EVENT_CANCEL);
  EXPECT_EQ(e.entity->State(), STATE_SUCCEEDED);
  EXPECT_EQ(e.kind->count(e.kind->cancels), 0);
}

TEST(TaskListener, HistoriesKeepTheNewestTwenty) {
  testsupport::ManualClock clock;
  agent::runtime::EventLoop loop{clock};
  Exec e(loop);
  // Records E0 to E20, one more than fits. E0 drops out, leaving E20 at the front and E1 at the
  // back.
  for (int i = 0; i < 21; ++i) e.entity->updateEvents("E" + std::to_string(i));
  auto events = e.entity->Events();
  ASSERT_EQ(events.size(), HISTORY_LIMIT);
  EXPECT_EQ(events.front(), "E20");
  EXPECT_EQ(events.back(), "E1");
}

TEST(TaskListener, AnExecutionWithoutOperationsFailsAtOnceSayingWhy) {
  testsupport::ManualClock clock;
  agent::runtime::EventLoop loop{clock};
  auto p = std::make_shared<TaskPulled>();
  p->Command = "run_shell";
  // The null operations stand for a command that no kind handles.
  auto entity = std::make_shared<TaskExecEntity>(p, nullptr, loop);
  entity->Start();
  // Checked without waiting: Start itself has to record the failure before it returns.
  EXPECT_EQ(entity->State(), STATE_FAILED);
  // The reason is given as an ordinary output document with exit code -1, so the quotes around the
  // command appear escaped.
  EXPECT_EQ(entity->Output(),
            R"({"exit_code":-1,"std_out":"","std_err":"Command \"run_shell\" is not supported."})");
  entity->postEvent(EVENT_CANCEL);
  EXPECT_EQ(entity->State(), STATE_FAILED);
}

TEST(TaskList, TheEleventhExecutionEvictsAndStopsTheOldest) {
  testsupport::ManualClock clock;
  agent::runtime::EventLoop loop{clock};
  Task task(pulled());
  std::vector<Exec> execs;
  // None of these is started; the list has to evict by age alone, whatever the state.
  for (int i = 0; i < 11; ++i) execs.emplace_back(loop);
  for (int i = 0; i < 10; ++i) task.pushTaskExec(execs[i].entity);
  EXPECT_EQ(task.executions().size(), CRON_TASKEXEC_MAINTAIN_COUNT);
  EXPECT_EQ(execs[0].kind->count(execs[0].kind->cancels), 0);
  task.pushTaskExec(execs[10].entity);
  auto list = task.executions();
  ASSERT_EQ(list.size(), CRON_TASKEXEC_MAINTAIN_COUNT);
  // Newest first: number 10 is at the front, number 0 is gone and number 1 is now the oldest.
  EXPECT_EQ(list.front(), execs[10].entity);
  EXPECT_EQ(list.back(), execs[1].entity);
  // Read without waiting, because the push itself calls the operation. An execution that was never
  // started has no listener that could do it later.
  EXPECT_EQ(execs[0].kind->count(execs[0].kind->cancels), 1) << "the evicted command is stopped";
}

TEST(TaskList, CancellingAnUnscheduledTaskCancelsEveryExecution) {
  testsupport::ManualClock clock;
  agent::runtime::EventLoop loop{clock};
  Task task(pulled());
  Exec e(loop);
  task.pushTaskExec(e.entity);
  e.entity->Start();
  ASSERT_TRUE(e.waitState(STATE_RUNNING));
  EXPECT_EQ(task.getTaskState(), STATE_RUNNING);
  // Takes the normal way: the event goes to the execution's listener, whose RUNNING to CANCELED
  // row calls the operation once. Hence the wait that follows.
  task.sendCancelEvent();
  ASSERT_TRUE(e.waitEnded());
  EXPECT_EQ(task.getTaskState(), STATE_CANCELED);
  EXPECT_EQ(e.kind->count(e.kind->cancels), 1);
}

TEST(TaskList, CancellingAScheduledTaskStopsItsSchedulerAndOverwritesFinishedExecutions) {
  testsupport::ManualClock clock;
  agent::runtime::EventLoop loop{clock};
  Task task(pulled());
  auto cron = std::make_shared<CronJob>(loop, cron::getCSTLocation());
  // With the clock standing still the hourly job never fires, so the executions in the list are
  // just those pushed below.
  ASSERT_TRUE(cron->AddFunc("@every 1h", [] {}));
  cron->Start();
  task.setCron(cron);
  // One execution for each case a cancel can meet: already finished, at work, and never started.
  Exec done(loop), running(loop), created(loop);
  done.kind->finishInRun = 0;
  done.entity->Start();
  ASSERT_TRUE(done.waitEnded());
  running.entity->Start();
  ASSERT_TRUE(running.waitState(STATE_RUNNING));
  task.pushTaskExec(created.entity);
  task.pushTaskExec(done.entity);
  task.pushTaskExec(running.entity);
  EXPECT_EQ(task.getTaskState(), STATE_RUNNING);

  task.sendCancelEvent();
  // The scheduler is stopped before sendCancelEvent returns, so no wait is needed.
  EXPECT_FALSE(cron->running());
  ASSERT_TRUE(running.waitEnded());
  EXPECT_EQ(running.entity->State(), STATE_CANCELED);
  EXPECT_EQ(running.kind->count(running.kind->cancels), 1);
  // The event table has no row for a cancel in SUCCEEDED, so an event alone could not do this;
  // cancelling a scheduled task writes the state directly.
  EXPECT_EQ(done.entity->State(), STATE_CANCELED) << "a finished execution is overwritten";
  EXPECT_EQ(created.entity->State(), STATE_CANCELED);
  // Cancelled without ever having run.
  EXPECT_EQ(created.kind->count(created.kind->runs), 0);
  EXPECT_EQ(task.getTaskState(), STATE_CANCELED);
}

TEST(TaskList, AScheduledTaskReportsRunningUntilCancelledWhateverItsNewestState) {
  testsupport::ManualClock clock;
  agent::runtime::EventLoop loop{clock};
  Task task(pulled());
  // Having a CronJob is what makes the task scheduled; it needs neither a job nor a start.
  task.setCron(std::make_shared<CronJob>(loop, cron::getCSTLocation()));
  EXPECT_EQ(task.getTaskState(), STATE_RUNNING) << "no execution yet";
  EXPECT_EQ(task.getTaskOutput(), "");
  Exec e(loop);
  // Code 3 makes the newest execution FAILED. The task goes on reporting RUNNING all the same,
  // since only a cancel ends a schedule.
  e.kind->finishInRun = 3;
  task.pushTaskExec(e.entity);
  e.entity->Start();
  ASSERT_TRUE(e.waitEnded());
  EXPECT_EQ(e.entity->State(), STATE_FAILED);
  EXPECT_EQ(task.getTaskState(), STATE_RUNNING);
}

}  // namespace

namespace {

// A cancel that meets the end of the newest run: its kill finds the command gone and fails, the
// run completes with its own code, and the scheduler is already stopped. The task is over all
// the same, and says so from the cancel on.
TEST(TaskList, ACancelledScheduledTaskReportsCanceledAlsoWhenItsNewestRunEndsAsTheCancelComes) {
  // Both endings are tried because the execution's own state differs between them while the task's
  // answer must not.
  for (int code : {0, 3}) {
    testsupport::ManualClock clock;
    agent::runtime::EventLoop loop{clock};
    Task task(pulled());
    auto cron = std::make_shared<CronJob>(loop, cron::getCSTLocation());
    ASSERT_TRUE(cron->AddFunc("@every 1h", [] {}));
    cron->Start();
    task.setCron(cron);
    Exec newest(loop);
    // The cancel operation will return an error, so the execution stays RUNNING until its
    // completion arrives.
    newest.kind->failCancel = true;  // the command has just ended
    task.pushTaskExec(newest.entity);
    newest.entity->Start();
    ASSERT_TRUE(newest.waitState(STATE_RUNNING));

    task.sendCancelEvent();
    // Fixes the order: the kill has been tried, and has failed, before the completion is delivered
    // below. Otherwise the run could end first and the case would not be met.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return newest.kind->count(newest.kind->cancels) == 1; }, 5s));
    // Already CANCELED although the newest execution has not ended yet.
    EXPECT_EQ(task.getTaskState(), STATE_CANCELED) << code;
    newest.kind->finish(code);
    ASSERT_TRUE(newest.waitEnded());
    // The execution keeps its real result, 0 as SUCCEEDED and 3 as FAILED. The task must not take
    // its state from it, nor fall back to RUNNING as an active schedule would.
    EXPECT_EQ(newest.entity->State(), code == 0 ? STATE_SUCCEEDED : STATE_FAILED);
    EXPECT_EQ(task.getTaskState(), STATE_CANCELED) << code;
  }
}

}  // namespace
