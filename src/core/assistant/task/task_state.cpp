#include "core/assistant/task/task_state.h"

namespace agent::assistant::task {

bool isFinalState(std::string_view state) {
  return state == STATE_TIMEOUT || state == STATE_FAILED || state == STATE_SUCCEEDED ||
         state == STATE_CANCELED;
}

const std::vector<Transition>& taskTransitions() {
  static const std::vector<Transition> table{
      {STATE_CREATED, EVENT_RUN, STATE_RUNNING, ACTION_RUN},
      {STATE_RUNNING, EVENT_PAUSE, STATE_SLEEPING, ACTION_PAUSE},
      {STATE_SLEEPING, EVENT_CARRY_ON, STATE_RUNNING, ACTION_CARRY_ON},
      {STATE_RUNNING, EVENT_TIMEOUT, STATE_TIMEOUT, ACTION_TIMEOUT},
      {STATE_RUNNING, EVENT_RETURN_NONZERO, STATE_FAILED, ACTION_RETURN_NONZERO},
      {STATE_RUNNING, EVENT_RETURN_ZERO, STATE_SUCCEEDED, ACTION_RETURN_ZERO},
      {STATE_RUNNING, EVENT_CANCEL, STATE_CANCELED, ACTION_CANCEL},
      {STATE_CREATED, EVENT_CANCEL, STATE_CANCELED, ACTION_CANCEL},
  };
  return table;
}

}  // namespace agent::assistant::task
