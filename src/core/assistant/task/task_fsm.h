#pragma once
// The execution's machine: the transition table with an event processor that runs the action's
// operation and records the new state only when the operation succeeded.
#include <string_view>

#include "core/assistant/task/fsm.h"
#include "core/assistant/task/task_exec_entity.h"

namespace agent::assistant::task {

class TaskEventProcessor : public EventProcessor<TaskExecEntity> {
 public:
  void OnExit(std::string_view, TaskExecEntity&) override {}
  void Action(std::string_view action, std::string_view fromState, std::string_view toState,
              TaskExecEntity& entity) override;
  void OnEnter(std::string_view, TaskExecEntity&) override {}
};

// The machine every execution steps through (built once).
const StateMachine<TaskExecEntity>& TaskFSM();

// Calls the operation of `action` on the execution; the operation's outcome, logged. An action
// the table does not know fails with "Unknown action".
utils::Result<void> ExecTaskAction(std::string_view action, TaskExecEntity& entity);

}  // namespace agent::assistant::task
