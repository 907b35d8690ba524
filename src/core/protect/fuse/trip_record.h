#pragma once
// The fuse's trip records: one JSON object a line in a file that outlives the process, read back
// at start-up to decide whether the agent has been ended too often lately.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/utils/text/errors.h"

namespace agent::protect::fuse {

inline constexpr int TRIP_FIRST_LEVEL = 0;   // after repeated first-level hits
inline constexpr int TRIP_SECOND_LEVEL = 1;  // at once, on the higher thresholds

struct Record {
  std::string time;  // recordTimeText()
  std::int64_t pid = 0;
  double cpuPercent = 0;
  std::uint64_t memory = 0;
  std::int64_t tripType = 0;
};

// "2026-12-17 15:04:05.25 +0800 CST": local date and time, the fraction without trailing zeros
// (no dot when it is zero), the numeric offset and the zone's abbreviation.
std::string recordTimeText(std::chrono::system_clock::time_point t);

// The instant of a text in that form; the numeric offset decides it, the abbreviation is only
// checked to be there. Nothing for any other text, nor for a year outside 1678-2261.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parseRecordTime(
    std::string_view text);

// {"time":..,"pid":..,"cpu_percent":..,"memory":..,"trip_type":..} without a line feed.
std::string marshalRecord(const Record& r);

// One line back into a record: keys without regard to case, unknown keys ignored, a member of
// the wrong type is an error.
utils::Result<Record> unmarshalRecord(std::string_view line);

}  // namespace agent::protect::fuse
