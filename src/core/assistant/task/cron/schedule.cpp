#include "core/assistant/task/cron/schedule.h"

namespace agent::assistant::task::cron {

using namespace std::chrono;

namespace {

// The longest gap between two firings of a satisfiable field schedule is that between two
// 29 Februaries across a century that is not a leap year: eight years.
constexpr int SEARCH_YEARS = 9;

bool has(std::uint64_t bits, unsigned v) {
  return (bits >> v) & 1U;
}

}  // namespace

bool Schedule::dayMatches(year_month_day date) const {
  const bool dom = has(days_, static_cast<unsigned>(date.day()));
  const bool dow = has(weekdays_, weekday{sys_days{date}}.c_encoding());
  if (anyDay_ || anyWeekday_) return dom && dow;
  return dom || dow;
}

std::optional<sys_seconds> Schedule::next(sys_seconds after, const Location& loc) const {
  if (every_ > seconds{0}) return after + every_;

  // Walk civil time forward, skipping whole months, days, hours and minutes that cannot match.
  local_seconds t = loc.toCivil(after) + seconds{1};
  const year limit = year_month_day{floor<days>(t)}.year() + years{SEARCH_YEARS};
  while (true) {
    const local_days day = floor<days>(t);
    const year_month_day date{day};
    if (date.year() >= limit) return std::nullopt;
    if (!has(months_, static_cast<unsigned>(date.month()))) {
      t = local_days{(date.year() / date.month() / 1) + months{1}};
      continue;
    }
    if (!dayMatches(date)) {
      t = day + days{1};
      continue;
    }
    const hh_mm_ss<seconds> time{t - day};
    if (!has(hours_, static_cast<unsigned>(time.hours().count()))) {
      t = day + time.hours() + hours{1};
      continue;
    }
    if (!has(minutes_, static_cast<unsigned>(time.minutes().count()))) {
      t = day + time.hours() + time.minutes() + minutes{1};
      continue;
    }
    if (!has(seconds_, static_cast<unsigned>(time.seconds().count()))) {
      t += seconds{1};
      continue;
    }
    // A civil time repeated by a change of the clocks maps to its first instant, which may
    // already be past: look further on.
    sys_seconds at = loc.toUtc(t);
    if (at > after) return at;
    t += seconds{1};
  }
}

}  // namespace agent::assistant::task::cron
