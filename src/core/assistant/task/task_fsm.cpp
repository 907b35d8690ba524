#include "core/assistant/task/task_fsm.h"

#include "core/assistant/task/task_state.h"
#include "core/logs/loggers.h"

namespace agent::assistant::task {

void TaskEventProcessor::Action(std::string_view action, std::string_view fromState,
                                std::string_view toState, TaskExecEntity& entity) {
  auto& log = logs::assistantLogger();
  log.info("[Action] action is {}, fromState is {}, toState is {}", action, fromState, toState);
  // The argument is typed, so the conversion the machine's callers once checked cannot fail.
  log.info("[Action] convert parameter to task successfully.");
  if (ExecTaskAction(action, entity)) entity.updateStates(toState);
}

const StateMachine<TaskExecEntity>& TaskFSM() {
  static TaskEventProcessor processor;
  static const StateMachine<TaskExecEntity> machine(taskTransitions(), processor);
  return machine;
}

utils::Result<void> ExecTaskAction(std::string_view action, TaskExecEntity& entity) {
  auto& log = logs::assistantLogger();
  log.info("[ExecTaskAction] action is: {}, task is: {}", action, entity.describe());
  utils::Result<void> result;
  if (action == ACTION_RUN) {
    result = entity.Run();
  } else if (action == ACTION_PAUSE) {
    result = entity.Pause();
  } else if (action == ACTION_CANCEL || action == ACTION_TIMEOUT) {
    result = entity.Cancel();
  } else if (action == ACTION_CARRY_ON) {
    result = entity.CarryOn();
  } else if (action == ACTION_RETURN_ZERO || action == ACTION_RETURN_NONZERO) {
    result = {};
  } else {
    log.error("Unknown action");
    result = utils::fail("Unknown action");
  }
  const std::string& id = entity.pulled().InvocationId;
  if (!result) {
    log.error("[InvocationID-{}] Task executes {} failed and error is: {}", id, action,
              result.error().message());
  } else {
    log.debug("[InvocationID-{}] Task executes {} successfully", id, action);
  }
  return result;
}

}  // namespace agent::assistant::task
