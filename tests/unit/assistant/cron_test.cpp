/*
 * Tests cron expressions from text to firing: which texts Parse accepts, which instant next()
 * returns for a schedule in a time zone, how zones are loaded and converted, and how a CronJob
 * fires on an event loop. Expected times are written as UTC text, turned into instants by utc()
 * and compared as text again through show(), so that a failed check prints dates rather than
 * counts of seconds. The zone tests rely on the zone rules of Shanghai, Berlin and New York; the
 * job test moves a manual clock instead of waiting for real quarter hours.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/assistant/task/cron/location.h"
#include "core/assistant/task/cron/schedule.h"
#include "core/assistant/task/cron_job.h"
#include "core/runtime/event_loop.h"
#include "support/local_zone.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/wait.h"

using namespace std::chrono;
using agent::assistant::task::cron::getCSTLocation;
using agent::assistant::task::cron::loadLocation;
using agent::assistant::task::cron::Location;
using agent::assistant::task::cron::Parse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// "YYYY-MM-DD hh:mm:ss" read as UTC.
sys_seconds utc(const char* text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // %d reads 08 and 09 as decimal numbers, where %i would take the leading zero for octal. A
  // result below six means that the text ended early or has a wrong separator.
  if (std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) {
    ADD_FAILURE() << "bad time in test: " << text;
  }
  // The date gives its midnight and the rest is added: "2024-05-06 10:07:03" becomes that midnight
  // plus 36423 s.
  return sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}} +
         hours{h} + minutes{mi} + seconds{s};
}

// Writes an instant back in the form that utc() reads. An empty value becomes the word none, so a
// missing firing can be compared and printed like any other result.
std::string show(std::optional<sys_seconds> t) {
  if (!t) return "none";
  // floor goes to the earlier day even for times before 1970, so the remainder lies between 0 and
  // 86399 s.
  const auto day = floor<days>(*t);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{*t - day};
  char buf[64];
  // The casts fit the arguments to the format: the integer type behind count() varies between
  // platforms, while %lld needs a long long.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return buf;
}

// The function returns a value, so the ASSERT macros, which return nothing, cannot be used in it.
// An unknown zone marks the test failed, and the local zone lets it run on.
Location zone(const char* name) {
  auto loc = Location::named(name);
  // The streamed text is evaluated only when the check fails, so error() is not called on a zone
  // that loaded.
  EXPECT_TRUE(loc.has_value()) << name << ": " << loc.error().message();
  return loc ? *loc : Location::local();
}

// One question to a schedule: its first firing strictly later than `after`.
struct NextCase {
  const char* spec;
  const char* after;  // UTC
  const char* want;   // UTC, or nullptr for no firing
};

// A failed ASSERT leaves only this helper, so a caller's loop goes on to its next case.
void expectNext(const Location& loc, const NextCase& c) {
  auto s = Parse(c.spec);
  ASSERT_TRUE(s.has_value()) << c.spec << ": " << s.error().message();
  // Stays empty for a null `want`, which show() turns into the same text as a schedule without a
  // firing.
  std::optional<sys_seconds> want;
  if (c.want) want = utc(c.want);
  EXPECT_EQ(show(s->next(utc(c.after), loc)), show(want))
      << "\"" << c.spec << "\" after " << c.after << " in " << loc.name();
}

}  // namespace

TEST(CronParse, AcceptsTheFormatAndRefusesTheRest) {
  // Six fields start with the second; when there are five, the day of week is the one left out.
  // The bytes \xC2\xB5 are the UTF-8 micro sign, and the escape ends before the s because s is not
  // a hex digit.
  for (const char* spec : {
           "* * * * * *",
           "? ? ? ? ? ?",
           "0 0 0 * *",
           "  0  0\t0 * * *  ",
           "59 59 23 31 12 6",
           "0 0 0 1 jan sun",
           "0 0 0 1 JAN-Dec MON-fri",
           "0 0 0 * * sun,sat",
           "*/10 * * * * ?",
           "0 0-30/5 * * * *",
           "5/20 * * * * *",
           "0 0 0 1,15,31 * *",
           "1-1 * * * * *",
           "0 0 0 * feb/3 *",
           "*/60 */60 */24 */31 */12 */7",  // a step as large as its field's range
           "@yearly",
           "@annually",
           "@monthly",
           "@weekly",
           "@daily",
           "@midnight",
           "@hourly",
           "@every 1h30m",
           "@every 1.5h",
           "@every 90s",
           "@every 500ms",
           "@every 10us",
           "@every 10\xC2\xB5s",
           "@every 7ns",
           "@every 0s",
           "@every .5m",
           "@every 1h2m3s4ms5us6ns",
       }) {
    auto s = Parse(spec);
    EXPECT_TRUE(s.has_value()) << "\"" << spec << "\": " << s.error().message();
  }

  struct Refused {
    const char* spec;
    const char* why;  // a part of the error text
  };
  for (const Refused& c : {
           Refused{"", "empty"},
           Refused{"   ", "empty"},
           Refused{"* * * *", "4 fields"},
           Refused{"* * * * * * *", "7 fields"},
           Refused{"60 * * * * *", "second value \"60\" out of range 0-59"},
           Refused{"* 60 * * * *", "minute value"},
           Refused{"* * 24 * * *", "hour value"},
           Refused{"* * * 0 * *", "day of month value"},
           Refused{"* * * 32 * *", "day of month value"},
           Refused{"* * * * 0 *", "month value"},
           Refused{"* * * * 13 *", "month value"},
           Refused{"* * * * * 7", "day of week value \"7\" out of range 0-6"},
           Refused{"* 30-10 * * * *", "range start after its end"},
           Refused{"* * * * * fri-mon", "range start after its end"},
           Refused{"*/0 * * * * *", "step 0"},
           Refused{"1-5/0 * * * * *", "step 0"},
           Refused{"*/x * * * * *", "bad step"},
           Refused{"59/2147483647 * * * * *", "step larger than the second field's range"},
           Refused{"*/61 * * * * *", "step larger than the second field's range"},
           Refused{"* */61 * * * *", "step larger than the minute field's range"},
           Refused{"* * 0-23/25 * * *", "step larger than the hour field's range"},
           Refused{"* * * 1/32 * *", "step larger than the day of month field's range"},
           Refused{"* * * * */13 *", "step larger than the month field's range"},
           Refused{"* * * * * */8", "step larger than the day of week field's range"},
           Refused{"*/ * * * * *", "bad step"},
           Refused{"* * * * * monday", "unknown day of week name"},
           Refused{"* * * * foo *", "unknown month name"},
           Refused{"* * * mon * *", "bad day of month value"},
           Refused{"* * * * * jan", "unknown day of week name"},
           Refused{"1,,2 * * * * *", "empty item"},
           Refused{"1, * * * * *", "empty item"},
           Refused{"-1 * * * * *", "bad second value"},
           Refused{"+1 * * * * *", "bad second value"},
           Refused{"1-2-3 * * * * *", "bad second value"},
           Refused{"99999999999 * * * * *", "second value"},
           Refused{"@reboot", "unknown cron descriptor"},
           Refused{"@DAILY", "unknown cron descriptor"},
           Refused{"@every", "unknown cron descriptor"},
           Refused{"@every -1s", "negative"},
           Refused{"@every 10", "unit expected"},
           Refused{"@every 10d", "unit expected"},
           Refused{"@every h", "number expected"},
           Refused{"@every 1h 30m", "number expected"},
           Refused{"@every 1.5.5h", "unit expected"},
           Refused{"@every 9999999999999999999h", "too long"},
           Refused{"@every 3000000h", "too long"},
       }) {
    auto s = Parse(c.spec);
    // Fatal for the test, because error() below needs a parse that failed.
    ASSERT_FALSE(s.has_value()) << "\"" << c.spec << "\" was accepted";
    // Looks for a part of the text only, so the wording around it may change.
    EXPECT_THAT(s.error().message(), HasSubstr(c.why)) << "\"" << c.spec << "\"";
  }
}

TEST(CronNext, FieldSchedulesInAFixedZone) {
  // UTC has no clock changes, so these cases test the field arithmetic alone. 5/20 means 5, 25 and
  // 45, hence 10:00:45 leads to 10:01:05; 9-17/4 means 9, 13 and 17. With both day fields
  // restricted, 27 May leads to Saturday 1 June, ahead of Monday 3 June. The 29 February after
  // March 2096 comes in 2104, because 2100 is no leap year. For 30 February next() must return
  // nothing rather than search on without end.
  const Location loc = zone("Etc/UTC");
  // 2024-05-06 is a Monday.
  for (const NextCase& c : {
           // Steps, ranges, lists; the result is strictly after `after`.
           NextCase{"0 */15 * * * *", "2024-05-06 10:07:00", "2024-05-06 10:15:00"},
           NextCase{"0 */15 * * * *", "2024-05-06 10:15:00", "2024-05-06 10:30:00"},
           NextCase{"*/10 * * * * ?", "2024-05-06 10:07:03", "2024-05-06 10:07:10"},
           NextCase{"*/10 * * * * ?", "2024-05-06 10:07:50", "2024-05-06 10:08:00"},
           NextCase{"5/20 * * * * *", "2024-05-06 10:00:45", "2024-05-06 10:01:05"},
           NextCase{"0 0 9-17/4 * * *", "2024-05-06 10:00:00", "2024-05-06 13:00:00"},
           NextCase{"0 0 9-17/4 * * *", "2024-05-06 17:00:00", "2024-05-07 09:00:00"},
           NextCase{"0 0 6,18 * * *", "2024-05-06 07:00:00", "2024-05-06 18:00:00"},
           NextCase{"0 15 10 * * *", "2024-05-06 10:15:00", "2024-05-07 10:15:00"},
           NextCase{"30 * * * * *", "2024-05-06 10:07:30", "2024-05-06 10:08:30"},
           // Names, five fields.
           NextCase{"0 0 12 1 JAN,Mar *", "2024-05-06 00:00:00", "2025-01-01 12:00:00"},
           NextCase{"0 0 12 1 JAN,Mar *", "2025-01-01 12:00:00", "2025-03-01 12:00:00"},
           NextCase{"0 30 9 * 6", "2024-05-06 00:00:00", "2024-06-01 09:30:00"},
           NextCase{"0 0 0 * * Sat,SUN", "2024-05-06 00:00:00", "2024-05-11 00:00:00"},
           // Day of month and day of week: only the restricted one when the other is "*"/"?",
           // either one when both are restricted.
           NextCase{"0 0 0 * * mon", "2024-05-01 00:00:00", "2024-05-06 00:00:00"},
           NextCase{"0 0 0 ? * mon", "2024-05-06 00:00:00", "2024-05-13 00:00:00"},
           NextCase{"0 0 0 15 * *", "2024-05-06 00:00:00", "2024-05-15 00:00:00"},
           NextCase{"0 0 0 15 * ?", "2024-05-06 00:00:00", "2024-05-15 00:00:00"},
           NextCase{"0 0 0 1 * mon", "2024-05-02 00:00:00", "2024-05-06 00:00:00"},
           NextCase{"0 0 0 1 * mon", "2024-05-27 00:00:00", "2024-06-01 00:00:00"},
           NextCase{"0 0 0 13 * fri", "2024-09-06 00:00:00", "2024-09-13 00:00:00"},
           NextCase{"0 0 0 13 * fri", "2024-09-13 00:00:00", "2024-09-20 00:00:00"},
           // Descriptors.
           NextCase{"@yearly", "2024-05-06 10:00:00", "2025-01-01 00:00:00"},
           NextCase{"@annually", "2024-05-06 10:00:00", "2025-01-01 00:00:00"},
           NextCase{"@monthly", "2024-05-06 10:00:00", "2024-06-01 00:00:00"},
           NextCase{"@weekly", "2024-05-06 10:00:00", "2024-05-12 00:00:00"},
           NextCase{"@daily", "2024-05-06 10:00:00", "2024-05-07 00:00:00"},
           NextCase{"@midnight", "2024-05-07 00:00:00", "2024-05-08 00:00:00"},
           NextCase{"@hourly", "2024-05-06 10:00:00", "2024-05-06 11:00:00"},
           // Month ends, year wrap, days that rarely or never come.
           NextCase{"0 0 0 31 * *", "2024-04-01 00:00:00", "2024-05-31 00:00:00"},
           NextCase{"0 0 0 1 1 *", "2024-12-31 23:59:59", "2025-01-01 00:00:00"},
           NextCase{"59 59 23 31 12 *", "2024-12-31 23:59:59", "2025-12-31 23:59:59"},
           NextCase{"* * * * * *", "2024-12-31 23:59:59", "2025-01-01 00:00:00"},
           NextCase{"0 0 0 29 2 *", "2024-03-01 00:00:00", "2028-02-29 00:00:00"},
           NextCase{"0 0 0 29 2 *", "2096-03-01 00:00:00", "2104-02-29 00:00:00"},
           NextCase{"0 0 0 30 2 *", "2024-01-01 00:00:00", nullptr},
           NextCase{"0 0 0 31 4,6,9,11 *", "2024-01-01 00:00:00", nullptr},
       }) {
    expectNext(loc, c);
  }
}

TEST(CronNext, EveryAddsItsWholeSecondsToAnyInstant) {
  struct Case {
    const char* spec;
    seconds step;
  };
  // Deliberately off the minute: the interval is added to the instant as it stands and is not
  // aligned to round times.
  const sys_seconds t = utc("2024-05-06 10:07:03");
  // Fractions of the total are cut, and the result is at least one second: 1m0.9s gives 60 s and
  // 2999ms gives 2 s, while 500ms and 0s both give 1 s. 1h2m3s4ms is 3600 + 120 + 3 = 3723 s.
  for (const Case& c : {Case{"@every 1h30m", seconds{5400}}, Case{"@every 1.5h", seconds{5400}},
                        Case{"@every 90s", seconds{90}}, Case{"@every 500ms", seconds{1}},
                        Case{"@every 1m0.9s", seconds{60}}, Case{"@every 2999ms", seconds{2}},
                        Case{"@every 0s", seconds{1}}, Case{"@every 1h2m3s4ms", seconds{3723}}}) {
    auto s = Parse(c.spec);
    ASSERT_TRUE(s.has_value()) << c.spec << ": " << s.error().message();
    // The zone plays no part: both zones give the same instant.
    EXPECT_EQ(show(s->next(t, zone("Etc/UTC"))), show(t + c.step)) << c.spec;
    EXPECT_EQ(show(s->next(t, zone("Asia/Shanghai"))), show(t + c.step)) << c.spec;
  }
}

TEST(CronNext, ShanghaiFieldsAcrossTheUtcDay) {
  const Location shanghai = zone("Asia/Shanghai");
  // Shanghai is 8 hours ahead of UTC. 12:00 UTC is 20:00 there, so the next 08:00 belongs to the
  // following day and falls at 00:00 UTC; 23:30 falls at 15:30 UTC. In the Monday case the 09:00
  // of 6 May has passed, so the answer is 13 May, 01:00 UTC.
  for (const NextCase& c : {
           NextCase{"0 0 8 * * *", "2024-05-06 12:00:00", "2024-05-07 00:00:00"},
           NextCase{"0 30 23 * * *", "2024-05-06 00:00:00", "2024-05-06 15:30:00"},
           NextCase{"0 30 23 * * *", "2024-05-06 15:30:00", "2024-05-07 15:30:00"},
           // Midnight on the 1st in Shanghai is still the last day of the month in UTC.
           NextCase{"@monthly", "2024-05-06 00:00:00", "2024-05-31 16:00:00"},
           // 2024-05-06 20:00 UTC is already Tuesday in Shanghai.
           NextCase{"0 0 9 * * mon", "2024-05-06 20:00:00", "2024-05-13 01:00:00"},
       }) {
    expectNext(shanghai, c);
  }
}

TEST(CronLocation, CstIsShanghaiWithoutAnError) {
  // Attached before the zone is loaded, so that an error logged during the load is caught.
  testsupport::LogCapture logs(agent::logs::assistantLogger());
  const Location cst = getCSTLocation();
  EXPECT_EQ(cst.name(), "Asia/Shanghai");
  // One date in winter and one in summer: the offset must not change with the season.
  EXPECT_EQ(cst.offsetAt(utc("2024-01-15 00:00:00")), hours{8});
  EXPECT_EQ(cst.offsetAt(utc("2024-07-15 00:00:00")), hours{8});
  expectNext(cst, {"0 0 8 * * *", "2024-05-06 12:00:00", "2024-05-07 00:00:00"});
  expectNext(cst, {"0 30 23 * * *", "2024-05-06 00:00:00", "2024-05-06 15:30:00"});
  // The name and offsets alone would not show an error logged on the way.
  EXPECT_TRUE(logs.at(spdlog::level::err).empty()) << logs.dump();
}

TEST(CronLocation, UnknownZoneFallsBackToLocalAndSaysWhy) {
  // Pins the local zone for this test, so that the fallback has a known offset whatever the
  // machine uses.
  agent::testing::LocalZone local("Europe/Berlin");
  testsupport::LogCapture logs(agent::logs::assistantLogger());

  // named() hands the error to its caller and logs nothing itself: the log checked below holds a
  // single line although both lookups failed.
  auto named = Location::named("No/Such_Zone");
  ASSERT_FALSE(named.has_value());
  EXPECT_THAT(named.error().message(), HasSubstr("No/Such_Zone"));

  const Location loc = loadLocation("No/Such_Zone");
  EXPECT_EQ(loc.name(), "Local");
  // Berlin is at UTC+2 in July, so the 08:00 firing checked next falls at 06:00 UTC.
  EXPECT_EQ(loc.offsetAt(utc("2024-07-15 00:00:00")), hours{2});
  expectNext(loc, {"0 0 8 * * *", "2024-07-15 00:00:00", "2024-07-15 06:00:00"});

  auto errors = logs.at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1U) << logs.dump();
  EXPECT_THAT(errors[0], StartsWith("Load location No/Such_Zone failed and error is: "));
  EXPECT_THAT(errors[0], HasSubstr(named.error().message()));
}

// New York: clocks go forward at 2024-03-10 02:00 (EST, -5 to EDT, -4) and back at
// 2024-11-03 02:00 (EDT to EST).
TEST(CronLocation, ClockChangesNeitherLoseNorDoubleAFiring) {
  // In the first check below, 02:30 on 10 March lies 30 minutes inside the gap, so it becomes
  // 03:30 EDT, which is 07:30 UTC.
  const Location ny = zone("America/New_York");
  // A skipped civil time falls as far after the change as it lies inside the gap; a repeated
  // one is its first instant.
  EXPECT_EQ(show(ny.toUtc(local_days{2024y / 3 / 10} + 2h + 30min)), "2024-03-10 07:30:00");
  // 01:30 comes at 05:30 UTC as EDT and again at 06:30 UTC as EST; the first is taken.
  EXPECT_EQ(show(ny.toUtc(local_days{2024y / 11 / 3} + 1h + 30min)), "2024-11-03 05:30:00");
  EXPECT_EQ(show(ny.toUtc(local_days{2024y / 7 / 1} + 12h)), "2024-07-01 16:00:00");

  // In the last two cases, 05:45 UTC is 01:45 in the first pass of the repeated hour. The second
  // 01:00 and 01:30, at 06:00 and 06:30 UTC, are passed over, so the next firing is 02:00 EST,
  // 07:00 UTC. From 06:10 UTC, which is 01:10 in the second pass, the answer is the same.
  for (const NextCase& c : {
           // 02:30 on the day it does not exist fires at 03:30 EDT, then normally.
           NextCase{"0 30 2 * * *", "2024-03-09 07:30:00", "2024-03-10 07:30:00"},
           NextCase{"0 30 2 * * *", "2024-03-10 07:30:00", "2024-03-11 06:30:00"},
           // 01:30 on the day it happens twice fires once, at its first reading.
           NextCase{"0 30 1 * * *", "2024-11-02 05:30:00", "2024-11-03 05:30:00"},
           NextCase{"0 30 1 * * *", "2024-11-03 05:30:00", "2024-11-04 06:30:00"},
           // During the repeated hour, its civil times are already used up.
           NextCase{"0 */30 * * * *", "2024-11-03 05:45:00", "2024-11-03 07:00:00"},
           NextCase{"0 */30 * * * *", "2024-11-03 06:10:00", "2024-11-03 07:00:00"},
       }) {
    expectNext(ny, c);
  }
}

TEST(CronJob, FiresOnTheLoopAtItsWallTimesSkipsWhatAStallMissedAndStops) {
  testsupport::ManualClock clock;  // 2026-01-01 00:00:00 UTC
  // Firings are recorded as whole minutes since this instant.
  const auto t0 = floor<seconds>(clock.now());
  agent::runtime::EventLoop loop{clock};
  // Guards `fired`, which the loop's callback fills while the test thread polls it.
  std::mutex mu;
  std::vector<minutes> fired;
  // Locks the mutex itself, so it must not be called with `mu` held: one thread cannot lock a
  // std::mutex twice.
  const auto count = [&] {
    std::lock_guard lock(mu);
    return fired.size();
  };
  auto job = std::make_shared<agent::assistant::task::CronJob>(loop, zone("Etc/UTC"));
  ASSERT_TRUE(job->AddFunc("0 */15 * * * *", [&] {
    std::lock_guard lock(mu);
    fired.push_back(duration_cast<minutes>(clock.now() - t0));
  }));
  job->Start();
  // Brings the firings at 15 and 30 minutes. Each is seen before time moves again, since a jump
  // over several due times yields a single firing.
  for (std::size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(clock.advanceToNextDeadline());
    ASSERT_TRUE(testsupport::waitUntil([&] { return count() == n; }));
  }
  // The host was suspended past the firing due at 45 min: it comes late, once, and the
  // schedule goes on from then.
  clock.advance(80min);
  // 30 + 80 = 110 minutes. The due times 45, 60, 75, 90 and 105 have all passed, and together they
  // give this one firing.
  ASSERT_TRUE(testsupport::waitUntil([&] { return count() == 3; }));
  // The schedule is worked out anew from minute 110, so the next quarter hour is minute 120.
  ASSERT_TRUE(clock.advanceToNextDeadline());
  // The pending entry is the firing for minute 135. Waiting for it makes sure that Stop() meets a
  // firing that is already armed.
  ASSERT_TRUE(testsupport::waitUntil([&] { return count() == 4 && loop.pending() == 1; }));

  // The firing armed before the stop comes and runs nothing; nothing is armed after it.
  job->Stop();
  // Moves to minute 135, where the armed firing comes due without reaching the callback.
  ASSERT_TRUE(clock.advanceToNextDeadline());
  // Here false is the wanted result: for 50 ms nothing may set a new deadline on the clock.
  EXPECT_FALSE(clock.advanceToNextDeadline(1, milliseconds(50)));
  std::lock_guard lock(mu);
  // Minute 135 is absent because the job had been stopped, and minute 45 because the stall turned
  // it into 110.
  EXPECT_EQ(fired, (std::vector<minutes>{15min, 30min, 110min, 120min}));
}
