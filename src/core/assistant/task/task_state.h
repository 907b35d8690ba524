#pragma once
// The states, events and actions of one execution, and the table that links them.
#include <string_view>
#include <vector>

#include "core/assistant/task/fsm.h"

namespace agent::assistant::task {

inline constexpr std::string_view STATE_CREATED = "CREATED";
inline constexpr std::string_view STATE_RUNNING = "RUNNING";
inline constexpr std::string_view STATE_SLEEPING = "SLEEPING";
inline constexpr std::string_view STATE_SUCCEEDED = "SUCCEEDED";
inline constexpr std::string_view STATE_FAILED = "FAILED";
inline constexpr std::string_view STATE_TIMEOUT = "TIMEOUT";
inline constexpr std::string_view STATE_CANCELED = "CANCELED";

inline constexpr std::string_view EVENT_RUN = "EVENT_RUN";
inline constexpr std::string_view EVENT_PAUSE = "EVENT_PAUSE";
inline constexpr std::string_view EVENT_CARRY_ON = "EVENT_CARRY_ON";
inline constexpr std::string_view EVENT_TIMEOUT = "EVENT_TIMEOUT";
inline constexpr std::string_view EVENT_RETURN_ZERO = "EVENT_RETURN_ZERO";
inline constexpr std::string_view EVENT_RETURN_NONZERO = "EVENT_RETURN_NONZERO";
inline constexpr std::string_view EVENT_CANCEL = "EVENT_CANCEL";

inline constexpr std::string_view ACTION_RUN = "ACTION_RUN";
inline constexpr std::string_view ACTION_PAUSE = "ACTION_PAUSE";
inline constexpr std::string_view ACTION_CARRY_ON = "ACTION_CARRY_ON";
inline constexpr std::string_view ACTION_TIMEOUT = "ACTION_TIMEOUT";
inline constexpr std::string_view ACTION_RETURN_ZERO = "ACTION_RETURN_ZERO";
inline constexpr std::string_view ACTION_RETURN_NONZERO = "ACTION_RETURN_NONZERO";
inline constexpr std::string_view ACTION_CANCEL = "ACTION_CANCEL";

// "SUCCEEDED", "FAILED", "TIMEOUT" and "CANCELED": no row leads out of them.
bool isFinalState(std::string_view state);

// The execution's transition table, searched from the top.
const std::vector<Transition>& taskTransitions();

}  // namespace agent::assistant::task
