/*
 * Formats a time point as local text, with the milliseconds cut from the epoch count:
 * 1700000000123 ms prints .123 after the seconds, then the offset.
 */
#include "core/logs/log_time.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace agent::logs {

std::string timeText(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03d} {:%z}", fmt::localtime(secs),
                     static_cast<int>(ms % 1000), fmt::localtime(secs));
}

}  // namespace agent::logs
