#pragma once
// The agent's date-pattern language. Tokens such as YYYY, MM, DD, hh, mm, ss, SSS, MMM and ZZZZ
// stand for parts of a time; every other character stands for itself. A pattern becomes a parser
// layout (replace) or a regular expression that finds such a time in a text (GetReg). Both apply
// the Placeholder rows in table order, so longer tokens are consumed before their prefixes and the
// order decides every other overlap.
//
// All functions are stateless and safe from any thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/text/errors.h"

namespace agent::utils {

using TimePoint = std::chrono::system_clock::time_point;

// What a piece of a layout means to the parser.
enum class TimeToken {
  Literal,      // text that must appear as it is
  Hour,         // 0-23, one or two digits
  Hour12,       // 01-12, two digits
  Minute,       // two digits
  Second,       // two digits
  Fraction,     // fraction of a second, see Parse
  MonthName,    // January ... (letter case ignored)
  MonthAbbr,    // Jan ...
  Month2,       // 01-12
  Month,        // 1-12, one or two digits
  LetterT,      // the letter T
  AmPm,         // AM or PM (letter case ignored)
  ZoneNumeric,  // +0800, -0700
  ZoneAbbr,     // UTC, CST, ...
  ZoneIso,      // Z or +08:00
  Year4,        // four digits
  Year2,        // two digits: 69-99 are 1969-1999, 00-68 are 2000-2068
  WeekdayName,  // Monday ... (checked, does not set the date)
  WeekdayAbbr,  // Mon ...
  Day2,         // two digits
  Day,          // one or two digits
};

// One row of the pattern table: the token, its meaning to the parser, its regular expression.
struct p {
  std::string_view find;
  TimeToken format;
  std::string_view reg;
};

inline constexpr std::array<p, 20> Placeholder{{
    {"hh", TimeToken::Hour, R"(\d{2})"},
    {"h", TimeToken::Hour12, R"(\d{2})"},
    {"mm", TimeToken::Minute, R"(\d{2})"},
    {"ss", TimeToken::Second, R"(\d{2})"},
    {"SSS", TimeToken::Fraction, R"(\d{3})"},
    {"MMMM", TimeToken::MonthName, R"(\w{3,9})"},
    {"MMM", TimeToken::MonthAbbr, R"(\w{3})"},
    {"MM", TimeToken::Month2, R"(\d{2})"},
    {"M", TimeToken::Month, R"(\d{1})"},
    {"T", TimeToken::LetterT, R"(\w{1})"},
    {"pm", TimeToken::AmPm, R"(\w{2})"},
    {"ZZZZ", TimeToken::ZoneNumeric, R"((-|\+)\d{4})"},
    {"ZZZ", TimeToken::ZoneAbbr, R"(\w{3})"},
    {"ZZ", TimeToken::ZoneIso, R"(\w{1})"},
    {"YYYY", TimeToken::Year4, R"(\d{4})"},
    {"YY", TimeToken::Year2, R"(\d{2})"},
    {"DDDD", TimeToken::WeekdayName, R"(\w{6,9})"},
    {"DDD", TimeToken::WeekdayAbbr, R"(\w{3})"},
    {"DD", TimeToken::Day2, R"(\d{2})"},
    {"D", TimeToken::Day, R"(\d{1})"},
}};

// A parser layout: tokens and literal text (`text` is set for literals only).
struct LayoutItem {
  TimeToken token = TimeToken::Literal;
  std::string text;
  bool operator==(const LayoutItem&) const = default;
};
using Layout = std::vector<LayoutItem>;

// The parser layout of a pattern. Only literal text is searched for tokens, so text that stands
// for itself (digits included) is never taken for a token later.
Layout replace(std::string_view in);

// The regular expression of a pattern: each row's `find` replaced by its `reg`, row after row.
// Other characters are copied unchanged (a "." in the pattern matches any character).
std::string GetReg(std::string_view in);

// Reads `value` with the layout of `format`.
// - A value without a zone is read in the local time zone (platform/timezone.h).
// - Zones: ZZZZ and ZZ give their offset; ZZZ takes UTC and GMT as UTC, an abbreviation of the
//   local zone (in force at that date or not, such as CET in summer) with its offset, and any
//   other three-letter abbreviation as UTC.
// - SSS right after "." (or ",") in the pattern reads that separator and 1 to 9 digits, or
//   nothing at all; elsewhere it reads up to 9 digits. A value may carry ".digits" after the
//   seconds even when the pattern has no SSS.
// - Missing fields are January, day 1, 00:00:00. A missing year is the current local year
//   (taken from `now`): a pattern without a year means "this year", and year 0 lies outside
//   what a TimePoint holds. Years must lie in 1678-2261 for the same reason.
// - Out-of-range fields (month 13, day 32, Feb 30, hour 25), missing digits, unknown names and
//   text left over after the layout are errors that name the problem.
Result<TimePoint> Parse(std::string_view format, std::string_view value, TimePoint now);

// A time with the error met while finding it: on error, `time` is the fallback to use.
struct LogTime {
  TimePoint time;
  std::optional<Error> err;
};

// The time of a log record. `recentTime` is the caller's fallback; a zero TimePoint means none,
// and the current time is used instead.
// - empty pattern: the current time and NoTimeFormat;
// - empty content: the fallback and NoTimeInTheLog;
// - content the pattern cannot read: the fallback and the parser's error.
// `now` is the current time (and the year of a pattern without one).
LogTime ParseLogTime(std::string_view logTimeContent, std::string_view timePattern,
                     TimePoint recentTime, TimePoint now);

// `now` (the caller's clock) in milliseconds since 1970-01-01T00:00:00Z, fraction dropped.
std::int64_t GetCurrTSInMs(TimePoint now);

}  // namespace agent::utils
