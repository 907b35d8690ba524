#pragma once
// The time a collection record keeps: an instant to the nanosecond with the zone offset it was
// taken in, written as an RFC 3339 date and time so that a record read back and written again is
// the same text. Its range runs from year 0 to 9999, which is why it is not a
// system_clock::time_point: the zero time (0001-01-01T00:00:00Z) lies outside that.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/utils/text/errors.h"

namespace agent::mavro::file {

struct RecordTime {
  // Seconds since 1970-01-01T00:00:00Z; the default is the zero time.
  std::int64_t Seconds = -62135596800;
  std::uint32_t Nanos = 0;  // 0 to 999999999
  std::int32_t Offset = 0;  // seconds east of UTC, whole minutes; 0 is written "Z"

  // `t` in the local zone's offset at that instant.
  static RecordTime fromTimePoint(std::chrono::system_clock::time_point t);

  bool operator==(const RecordTime&) const = default;
};

// "2024-03-05T14:07:09.12+08:00": the local date and time of the offset, the fraction with its
// trailing zeros dropped (none when 0), then "Z" or the offset. An error when the year falls
// outside 0 to 9999, which RFC 3339 cannot write.
utils::Result<std::string> formatRfc3339(const RecordTime& t);

// Reads what formatRfc3339 writes; "t" and "z" may be lower case, the fraction may have any
// number of digits (beyond nine they are cut) and the offset may be written "+00:00". Nothing
// when the text is not such a time or names a date or time that does not exist.
std::optional<RecordTime> parseRfc3339(std::string_view text);

}  // namespace agent::mavro::file
