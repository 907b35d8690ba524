#pragma once
// A wall-clock time as log lines print it: local date and time with milliseconds and the offset.
#include <chrono>
#include <string>

namespace agent::logs {

std::string timeText(std::chrono::system_clock::time_point t);

}  // namespace agent::logs
