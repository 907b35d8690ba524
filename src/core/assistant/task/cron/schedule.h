#pragma once
// Cron schedules: when a scheduled task fires.
//
// Accepted text (surrounding blanks ignored, fields separated by runs of spaces or tabs):
//   - five or six fields: second minute hour day-of-month month [day-of-week]; without the
//     day-of-week field any day of the week will do. Ranges: second and minute 0-59, hour 0-23,
//     day of month 1-31, month 1-12 or jan-dec, day of week 0-6 (0 is Sunday) or sun-sat; names
//     in any letter case, 7 is refused. Each field is a comma-separated list of "*" or "?" (the
//     whole range), a value, a range "a-b" (a <= b), each optionally followed by a step "/n"
//     (n >= 1); "a/n" runs from a to the field's maximum.
//   - in lower case, "@yearly" ("@annually"), "@monthly", "@weekly", "@daily" ("@midnight"),
//     "@hourly": the field schedules 0 0 0 1 1 *, 0 0 0 1 * *, 0 0 0 * * 0, 0 0 0 * * * and
//     0 0 * * * *.
//   - "@every <duration>": a sequence of decimal numbers with units h, m, s, ms, us (or µs), ns,
//     such as "1h30m", "1.5h" or "500ms"; cut down to whole seconds, at least one second.
//
// Day of month and day of week: when either field is a bare "*" or "?", a day must match both
// (so only the restricted one matters); when both are restricted, matching either is enough.
//
// Schedules are immutable values, safe to share between threads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/assistant/task/cron/location.h"
#include "core/utils/text/errors.h"

namespace agent::assistant::task::cron {

class Schedule;

// The schedule of `spec`, or an error saying what is wrong with it.
utils::Result<Schedule> Parse(std::string_view spec);

class Schedule {
 public:
  // The first firing strictly after `after`, on a whole second. A field schedule is matched
  // against the civil time of `loc` (see location.h for times skipped or repeated by a change of
  // the clocks); "@every d" fires at after + d. nullopt when a field schedule has no firing in the
  // nine calendar years from `after` on (enough for any 29 February), such as 30 February.
  std::optional<std::chrono::sys_seconds> next(std::chrono::sys_seconds after,
                                               const Location& loc) const;

  // The interval of an "@every" schedule; zero for a field schedule.
  std::chrono::seconds every() const { return every_; }

 private:
  friend utils::Result<Schedule> Parse(std::string_view spec);

  Schedule() = default;
  bool dayMatches(std::chrono::year_month_day date) const;

  // Bit i set: value i matches.
  std::uint64_t seconds_ = 0;
  std::uint64_t minutes_ = 0;
  std::uint32_t hours_ = 0;
  std::uint32_t days_ = 0;     // bits 1-31
  std::uint16_t months_ = 0;   // bits 1-12
  std::uint8_t weekdays_ = 0;  // bits 0-6, 0 Sunday
  bool anyDay_ = true;         // day-of-month field is a bare "*" or "?"
  bool anyWeekday_ = true;     // day-of-week field is a bare "*" or "?" (or left out)
  std::chrono::seconds every_{0};
};

}  // namespace agent::assistant::task::cron
