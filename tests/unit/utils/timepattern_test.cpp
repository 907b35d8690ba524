/*
 * Checks the time patterns that describe timestamps in log lines. A pattern is used in two ways:
 * GetReg turns it into a regular expression that finds a timestamp in a line, and Parse reads the
 * text found into a UTC instant. ParseLogTime wraps Parse and falls back to another time with an
 * error when the text or pattern is no use. Tests that depend on the local zone fix it with a
 * LocalZone before parsing, and the current time is passed in, so results do not depend on the
 * machine or the day.
 */
#include "core/utils/text/timepattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/local_zone.h"

using namespace std::chrono;
using agent::testing::LocalZone;
using agent::utils::Error;
using agent::utils::GetCurrTSInMs;
using agent::utils::GetReg;
using agent::utils::Layout;
using agent::utils::logdErrors;
using agent::utils::Parse;
using agent::utils::ParseLogTime;
using agent::utils::replace;
using agent::utils::TimePoint;
using agent::utils::TimeToken;
using ::testing::HasSubstr;

namespace {

// Builds expected instants without any zone lookup, so a mistake in the parser's zone handling
// cannot hide in the expected value. Parts left out mean midnight.
TimePoint utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
              std::int64_t ns = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         nanoseconds{ns};
}

// A moment in mid-2020 for the patterns without a year.
const TimePoint kNow = utc(2020, 6, 15, 12);

agent::utils::LayoutItem lit(const char* text) {
  return {TimeToken::Literal, text};
}
// A token other than a literal carries no text, which matters because whole items are compared.
agent::utils::LayoutItem tok(TimeToken t) {
  return {t, {}};
}

}  // namespace

// Longer tokens are taken before shorter ones, and what is left over is matched again. "hhh" is
// therefore "hh" and then "h", and seven M are a full month name followed by a short one. Changing
// the table order changes how such patterns are read.
TEST(TimePatternReplace, AppliesRowsInTableOrder) {
  using T = TimeToken;
  struct Case {
    const char* pattern;
    Layout layout;
  };
  // What no token covers becomes a literal: "YYY" uses two letters as a two-digit year and leaves
  // one 'Y', and "ZZZZZ" leaves one 'Z'. Neighbouring plain characters form a single item, as in
  // "at 2017 ".
  const Case cases[] = {
      {"YYYY-MM-DD hh:mm:ss.SSS",
       {tok(T::Year4), lit("-"), tok(T::Month2), lit("-"), tok(T::Day2), lit(" "), tok(T::Hour),
        lit(":"), tok(T::Minute), lit(":"), tok(T::Second), lit("."), tok(T::Fraction)}},
      {"hhh", {tok(T::Hour), tok(T::Hour12)}},
      {"MMMMM", {tok(T::MonthName), tok(T::Month)}},
      {"MMMMMMM", {tok(T::MonthName), tok(T::MonthAbbr)}},
      {"DDDDD", {tok(T::WeekdayName), tok(T::Day)}},
      {"YYY", {tok(T::Year2), lit("Y")}},
      {"ZZZZZ", {tok(T::ZoneNumeric), lit("Z")}},
      {"mmm", {tok(T::Minute), lit("m")}},
      {"Tpm", {tok(T::LetterT), tok(T::AmPm)}},
      // Text that stands for itself stays text, digits included.
      {"at 2017 YYYY", {lit("at 2017 "), tok(T::Year4)}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(replace(c.pattern), c.layout) << c.pattern;
}

// Tokens are swapped for their expressions inside the pattern, and the text between them, blanks
// and separators, is copied as it stands. Two blanks in a pattern therefore demand two blanks in
// the line.
TEST(TimePatternGetReg, ReplacesTextually) {
  struct Case {
    const char* pattern;
    const char* reg;
  };
  const Case cases[] = {
      {"YYYY-MM-DD hh:mm:ss.SSS", R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}.\d{3})"},
      {"DD/MMM/YYYY:hh:mm:ss ZZZZ", R"(\d{2}/\w{3}/\d{4}:\d{2}:\d{2}:\d{2} (-|\+)\d{4})"},
      {"MMMM D, YYYY h:mm pm ZZ", R"(\w{3,9} \d{1}, \d{4} \d{2}:\d{2} \w{2} \w{1})"},
      {"MMM  D hh:mm:ss", R"(\w{3}  \d{1} \d{2}:\d{2}:\d{2})"},
      {"DDDD DDD ZZZ YYT", R"(\w{6,9} \w{3} \w{3} \d{2}\w{1})"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetReg(c.pattern), c.reg) << c.pattern;
}

TEST(TimePatternGetReg, FindsATimeTheParserReads) {
  const std::string pattern = "DD/MMM/YYYY:hh:mm:ss ZZZZ";
  // The outer parentheses make the whole timestamp the first group, which is the one PartialMatch
  // stores. The zone part brings a group of its own for the sign; without the outer pair only that
  // sign would be captured.
  RE2 re("(" + GetReg(pattern) + ")");
  ASSERT_TRUE(re.ok());
  std::string found;
  ASSERT_TRUE(RE2::PartialMatch(R"(127.0.0.1 - - [06/Nov/2017:13:05:09 +0800] "GET / HTTP/1.1")",
                                re, &found));
  EXPECT_EQ(found, "06/Nov/2017:13:05:09 +0800");
  // The text that was found must be readable by the same pattern. 13:05:09 at +0800 is 05:05:09
  // UTC.
  EXPECT_EQ(Parse(pattern, found, kNow), utc(2017, 11, 6, 5, 5, 9));
}

TEST(TimePatternParse, ReadsEachToken) {
  // Values without a zone are read as local time. With the local zone set to UTC, the expected
  // instants show the same clock time as the text.
  LocalZone zone("UTC");
  struct Case {
    const char* pattern;
    const char* value;
    TimePoint want;
  };
  // An offset is subtracted to reach UTC: 13:05:09.5 at -07:30 becomes 20:35:09.5. Fraction digits
  // count from the left, so ".1" is 100 ms and "042" is 42 ms. With AM or PM, 12 AM is hour 0 and
  // 12 PM stays 12. PDT does not belong to the local zone here, and its clock time is taken
  // unshifted. A missing year comes from kNow, hence 2020.
  const Case cases[] = {
      // Fractions: 1, 3 and 9 digits, none, a bare separator, a comma, and one the pattern omits.
      {"YYYY-MM-DD hh:mm:ss.SSS", "2017-11-06 13:05:09.1", utc(2017, 11, 6, 13, 5, 9, 100000000)},
      {"YYYY-MM-DD hh:mm:ss.SSS", "2017-11-06 13:05:09.123", utc(2017, 11, 6, 13, 5, 9, 123000000)},
      {"YYYY-MM-DD hh:mm:ss.SSS", "2017-11-06 13:05:09.123456789",
       utc(2017, 11, 6, 13, 5, 9, 123456789)},
      {"YYYY-MM-DD hh:mm:ss.SSS", "2017-11-06 13:05:09", utc(2017, 11, 6, 13, 5, 9)},
      {"YYYY-MM-DD hh:mm:ss.SSS", "2017-11-06 13:05:09.", utc(2017, 11, 6, 13, 5, 9)},
      {"YYYY-MM-DD hh:mm:ss,SSS", "2017-11-06 13:05:09,250", utc(2017, 11, 6, 13, 5, 9, 250000000)},
      {"YYYY-MM-DD hh:mm:ss", "2017-11-06 13:05:09.5", utc(2017, 11, 6, 13, 5, 9, 500000000)},
      {"YYYYMMDDhhmmssSSS", "20171106130509042", utc(2017, 11, 6, 13, 5, 9, 42000000)},
      // 24-hour clock with one digit.
      {"YYYY-MM-DD hh:mm:ss", "2017-11-06 3:05:09", utc(2017, 11, 6, 3, 5, 9)},
      // Month and weekday names, letter case ignored; the weekday is not checked against the date.
      {"MMMM D, YYYY", "november 6, 2017", utc(2017, 11, 6)},
      {"MMMM D, YYYY", "SEPTEMBER 16, 2017", utc(2017, 9, 16)},
      {"DDDD, DD-MMM-YY", "Monday, 06-Nov-17", utc(2017, 11, 6)},
      {"DDD MMM D hh:mm:ss YYYY", "sun may 7 13:05:09 2017", utc(2017, 5, 7, 13, 5, 9)},
      {"DDD MMM D hh:mm:ss YYYY", "Fri Nov 6 13:05:09 2017", utc(2017, 11, 6, 13, 5, 9)},
      // Two-digit years switch century between 68 and 69.
      {"M/D/YY", "1/2/68", utc(2068, 1, 2)},
      {"M/D/YY", "12/31/69", utc(1969, 12, 31)},
      {"M/D/YY", "7/4/00", utc(2000, 7, 4)},
      // 12-hour clock.
      {"YYYY-MM-DD h:mm:ss pm", "2017-11-06 12:05:09 AM", utc(2017, 11, 6, 0, 5, 9)},
      {"YYYY-MM-DD h:mm:ss pm", "2017-11-06 12:05:09 PM", utc(2017, 11, 6, 12, 5, 9)},
      {"YYYY-MM-DD h:mm:ss pm", "2017-11-06 01:05:09 pm", utc(2017, 11, 6, 13, 5, 9)},
      {"YYYY-MM-DD h:mm:ss pm", "2017-11-06 11:05:09 Am", utc(2017, 11, 6, 11, 5, 9)},
      {"YYYY-MM-DD h:mm:ss", "2017-11-06 12:05:09", utc(2017, 11, 6, 12, 5, 9)},
      // The three zone forms.
      {"YYYY-MM-DDThh:mm:ssZZ", "2017-11-06T13:05:09Z", utc(2017, 11, 6, 13, 5, 9)},
      {"YYYY-MM-DDThh:mm:ssZZ", "2017-11-06T13:05:09+08:00", utc(2017, 11, 6, 5, 5, 9)},
      {"YYYY-MM-DDThh:mm:ss.SSSZZ", "2017-11-06T13:05:09.5-07:30",
       utc(2017, 11, 6, 20, 35, 9, 500000000)},
      {"DD/MMM/YYYY:hh:mm:ss ZZZZ", "06/Nov/2017:13:05:09 +0800", utc(2017, 11, 6, 5, 5, 9)},
      {"DD/MMM/YYYY:hh:mm:ss ZZZZ", "06/Nov/2017:13:05:09 -0700", utc(2017, 11, 6, 20, 5, 9)},
      {"YYYY-MM-DD hh:mm:ss ZZZ", "2017-11-06 13:05:09 GMT", utc(2017, 11, 6, 13, 5, 9)},
      {"YYYY-MM-DD hh:mm:ss ZZZ", "2017-11-06 13:05:09 PDT", utc(2017, 11, 6, 13, 5, 9)},
      // Missing fields: the current year, January, day 1, midnight.
      {"MMM DD hh:mm:ss", "Nov 06 13:05:09", utc(2020, 11, 6, 13, 5, 9)},
      {"MMM  D hh:mm:ss", "Nov  6 13:05:09", utc(2020, 11, 6, 13, 5, 9)},
      {"hh:mm", "13:05", utc(2020, 1, 1, 13, 5)},
      {"YYYY", "2017", utc(2017, 1, 1)},
      {"YYYY-MM-DD", "2016-02-29", utc(2016, 2, 29)},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.pattern, c.value, kNow);
    ASSERT_TRUE(got.has_value()) << c.pattern << " / " << c.value << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.pattern << " / " << c.value;
  }
}

// The message must name the field that failed, because it is what the user sees when a configured
// pattern does not fit the log.
TEST(TimePatternParse, RejectsBadValuesWithAClearMessage) {
  LocalZone zone("UTC");
  struct Case {
    const char* pattern;
    const char* value;
    const char* problem;
  };
  // Some limits depend on other fields. Hour 0 and hour 13 are valid on the 24-hour clock but not
  // beside AM or PM, and February 30 fails even in 2020, a leap year. At most nine fraction digits
  // are read, so the tenth is reported as extra text. CEST is unknown only because the local zone
  // is UTC; the Berlin test below accepts it.
  const Case cases[] = {
      {"YYYY-MM-DD", "2017-13-01", "month out of range"},
      {"YYYY-MM-DD", "2017-00-01", "month out of range"},
      {"YYYY-MM-DD", "2017-02-30", "day out of range"},
      {"YYYY-MM-DD", "2017-02-29", "day out of range"},
      {"YYYY-MM-DD", "2017-11-32", "day out of range"},
      {"MMM DD", "Feb 30", "day out of range"},
      {"hh:mm", "25:00", "hour out of range"},
      {"hh:mm:ss", "13:60:00", "minute out of range"},
      {"hh:mm:ss", "13:05:60", "second out of range"},
      {"h:mm pm", "00:30 AM", "hour out of range"},
      {"h:mm pm", "13:30 PM", "hour out of range"},
      {"YYYY", "1500", "year out of range"},
      {"YYYY-MM-DD", "2017-11-06 13:05", "extra text \" 13:05\""},
      {"hh:mm:ss.SSS", "13:05:09.1234567890", "extra text \"0\""},
      {"YYYY-MM-DD", "2017-1-06", "two digits for the month"},
      {"YYYY-MM-DD", "17-11-06", "four digits for the year"},
      {"DD/MM/YY", "06/11/7", "two digits for the year"},
      {"hh:mm:ss", "", "one or two digits for the hour"},
      {"YYYY-MM-DD", "2017/11/06", "expected \"-\" at \"/11/06\""},
      {"YYYY-MM-DDThh", "2017-11-06 13", "expected \"T\""},
      {"MMM DD", "Noe 06", "three-letter month name"},
      {"MMMM DD", "Novem 06", "a month name"},
      {"DDD MMM", "Mox Nov", "three-letter weekday name"},
      {"DDDD", "Funday", "a weekday name"},
      {"hh:mm pm", "10:00 XM", "AM or PM"},
      {"hh:mm ZZZZ", "10:00 0800", "a zone offset"},
      {"hh:mm ZZZZ", "10:00 +08", "two digits for the zone minutes"},
      {"hh:mm ZZ", "10:00 +0800", "\":\" in the zone"},
      {"hh:mm ZZZ", "10:00 cst", "a time zone abbreviation"},
      {"hh:mm ZZZ", "10:00 CEST", "unknown time zone abbreviation \"CEST\""},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.pattern, c.value, kNow);
    ASSERT_FALSE(got.has_value()) << c.pattern << " / " << c.value;
    EXPECT_THAT(got.error().message(), HasSubstr(c.problem)) << c.pattern << " / " << c.value;
  }
  // Besides the problem, the message quotes the full value and the full pattern.
  auto got = Parse("YYYY-MM-DD", "2017-13-01", kNow);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), HasSubstr(R"(cannot parse "2017-13-01" as "YYYY-MM-DD")"));
}

// Shanghai is eight hours ahead, so 13:05:09 becomes 05:05:09 with no zone in the text and also
// with CST, the local abbreviation. UTC is understood in any zone and is not shifted.
TEST(TimePatternParse, ValueWithoutZoneIsLocalTime) {
  LocalZone zone("Asia/Shanghai");
  EXPECT_EQ(Parse("YYYY-MM-DD hh:mm:ss", "2017-11-06 13:05:09", kNow), utc(2017, 11, 6, 5, 5, 9));
  EXPECT_EQ(Parse("YYYY-MM-DD hh:mm:ss ZZZ", "2017-11-06 13:05:09 CST", kNow),
            utc(2017, 11, 6, 5, 5, 9));
  EXPECT_EQ(Parse("YYYY-MM-DD hh:mm:ss ZZZ", "2017-11-06 13:05:09 UTC", kNow),
            utc(2017, 11, 6, 13, 5, 9));
}

// A named abbreviation decides the offset, whatever the season of the date: CEST is two hours
// ahead and CET one. So 12:00 CET in July is 11:00 UTC, although Berlin's own clocks show summer
// time then and the unnamed value gives 10:00.
TEST(TimePatternParse, LocalAbbreviationsKeepTheirOwnOffset) {
  LocalZone zone("Europe/Berlin");
  const char* plain = "YYYY-MM-DD hh:mm:ss";
  const char* named = "YYYY-MM-DD hh:mm:ss ZZZ";
  struct Case {
    const char* pattern;
    const char* value;
    TimePoint want;
  };
  // On 29 October 2017 the first 02:30 is summer time, 00:30 UTC, and the second is winter time,
  // 01:30 UTC. Only the abbreviation can select the second.
  const Case cases[] = {
      {plain, "2017-07-01 12:00:00", utc(2017, 7, 1, 10)},
      {named, "2017-07-01 12:00:00 CEST", utc(2017, 7, 1, 10)},
      {named, "2017-07-01 12:00:00 CET", utc(2017, 7, 1, 11)},
      {named, "2017-01-01 12:00:00 CEST", utc(2017, 1, 1, 10)},
      {named, "2017-01-01 12:00:00 CET", utc(2017, 1, 1, 11)},
      // 02:30 comes twice the night the clocks go back; unnamed, it is the first one.
      {plain, "2017-10-29 02:30:00", utc(2017, 10, 29, 0, 30)},
      {named, "2017-10-29 02:30:00 CET", utc(2017, 10, 29, 1, 30)},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.pattern, c.value, kNow);
    ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.value;
  }
}

TEST(TimePatternParse, MissingYearIsTheCurrentLocalYear) {
  LocalZone zone("Asia/Shanghai");
  // Five seconds into 2018 in Shanghai, still 2017 in UTC.
  const TimePoint newYear = utc(2017, 12, 31, 16, 0, 5);
  // Taking the year from UTC would give 2017 and put both results a year too early. The expected
  // instants look earlier than the text because Shanghai is eight hours ahead: 00:00:01 on 1
  // January 2018 is 16:00:01 UTC on the day before.
  EXPECT_EQ(Parse("MMM DD hh:mm:ss", "Dec 31 23:59:59", newYear), utc(2018, 12, 31, 15, 59, 59));
  EXPECT_EQ(Parse("MMM DD hh:mm:ss", "Jan 01 00:00:01", newYear), utc(2017, 12, 31, 16, 0, 1));
}

TEST(TimePatternParseLogTime, ReadsTheTextAsLocalTime) {
  LocalZone zone("Asia/Shanghai");
  // The last two arguments are the most recent known time and the current time. A default
  // TimePoint stands for having no recent time, so the epoch itself cannot be passed as one.
  auto got = ParseLogTime("2017-11-06 13:05:09", "YYYY-MM-DD hh:mm:ss", TimePoint{}, kNow);
  EXPECT_FALSE(got.err.has_value()) << got.err->message();
  EXPECT_EQ(got.time, utc(2017, 11, 6, 5, 5, 9));
}

// A result carries a time even when it carries an error, so the caller can still place the line.
// With no timestamp in the text the recent time is used, or the current time if there is none.
TEST(TimePatternParseLogTime, FallsBackWithThePredefinedErrors) {
  const TimePoint recent = utc(2019, 3, 4, 5, 6, 7);

  auto noFormat = ParseLogTime("2017-11-06 13:05:09", "", recent, kNow);
  auto noTimeNoRecent = ParseLogTime("", "YYYY-MM-DD", TimePoint{}, kNow);

  EXPECT_EQ(noFormat.err, logdErrors().NoTimeFormat);
  // An error made afresh with the same message is not equal, so callers must compare with the
  // object from logdErrors and not build their own.
  EXPECT_NE(noFormat.err, Error(logdErrors().NoTimeFormat.message()))
      << "predefined errors compare by identity";
  EXPECT_EQ(noFormat.time, kNow) << "an empty pattern gives the current time, not recentTime";

  EXPECT_EQ(noTimeNoRecent.err, logdErrors().NoTimeInTheLog);
  EXPECT_EQ(noTimeNoRecent.time, kNow);

  auto noTime = ParseLogTime("", "YYYY-MM-DD", recent, kNow);
  EXPECT_EQ(noTime.err, logdErrors().NoTimeInTheLog);
  EXPECT_EQ(noTime.time, recent);
}

TEST(TimePatternParseLogTime, UnreadableTextGivesTheFallbackAndTheParserError) {
  const TimePoint recent = utc(2019, 3, 4, 5, 6, 7);
  // Month 13 fails inside Parse. The parser's own message is handed on, not one of the predefined
  // errors, while the time falls back as it does for missing text.
  auto withRecent = ParseLogTime("2017-13-06", "YYYY-MM-DD", recent, kNow);
  ASSERT_TRUE(withRecent.err.has_value());
  EXPECT_THAT(withRecent.err->message(), HasSubstr("month out of range"));
  EXPECT_EQ(withRecent.time, recent);

  auto withoutRecent = ParseLogTime("2017-13-06", "YYYY-MM-DD", TimePoint{}, kNow);
  ASSERT_TRUE(withoutRecent.err.has_value());
  EXPECT_EQ(withoutRecent.time, kNow);
}

TEST(TimePatternClock, MillisecondsSinceTheEpochDropTheFraction) {
  EXPECT_EQ(GetCurrTSInMs(TimePoint{}), 0);
  // One nanosecond short of the next second must still give 999 ms; rounding would yield
  // 1592222402000, a time that has not come yet.
  EXPECT_EQ(GetCurrTSInMs(utc(2020, 6, 15, 12, 0, 1, 999999999)), 1592222401999);
}
