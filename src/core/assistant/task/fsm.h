#pragma once
// A small table-driven finite-state machine. It keeps no state of its own: the caller passes the
// current state, and the event processor stores the new one. Rows are searched from the top; the
// first whose From and Event match wins.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utils/text/errors.h"

namespace agent::assistant::task {

struct Transition {
  std::string_view From;
  std::string_view Event;
  std::string_view To;
  std::string_view Action;
};

template <typename Arg>
class EventProcessor {
 public:
  virtual ~EventProcessor() = default;
  virtual void OnExit(std::string_view fromState, Arg& arg) = 0;
  virtual void Action(std::string_view action, std::string_view fromState, std::string_view toState,
                      Arg& arg) = 0;
  virtual void OnEnter(std::string_view toState, Arg& arg) = 0;
};

template <typename Arg>
class StateMachine {
 public:
  StateMachine(std::vector<Transition> table, EventProcessor<Arg>& processor)
      : table_(std::move(table)), processor_(processor) {}

  // One step from `state` on `event`. An error when no row matches (nothing is called then).
  // A row with an empty action is a match that does nothing.
  utils::Result<void> Call(std::string_view state, std::string_view event, Arg& arg) const {
    for (const auto& t : table_) {
      if (t.From != state || t.Event != event) continue;
      if (t.Action.empty()) return {};
      const bool changes = t.From != t.To;
      if (changes) processor_.OnExit(t.From, arg);
      processor_.Action(t.Action, t.From, t.To, arg);
      if (changes) processor_.OnEnter(t.To, arg);
      return {};
    }
    return utils::fail("state machine error: cannot find transition for event [" +
                       std::string(event) + "] when in state [" + std::string(state) + "]\n");
  }

  const std::vector<Transition>& table() const { return table_; }

 private:
  std::vector<Transition> table_;
  EventProcessor<Arg>& processor_;
};

}  // namespace agent::assistant::task
