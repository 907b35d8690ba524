// The resource fuse driven with injected measurements and times: thresholds, both trip levels,
// the first-level window, the on/off rules, the trip records and the start-up sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/mavro/config/mavro_config.h"
#include "core/protect/fuse/circuit_breaker.h"
#include "core/protect/fuse/trip_record.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using agent::protect::fuse::CircuitBreaker;
using agent::protect::fuse::Environment;
using agent::protect::fuse::OwnUsage;
using agent::protect::fuse::Record;

// The fixed wall time the manual clock starts from; expected record times and state times are
// given relative to it.
const system_clock::time_point T0 = sys_days{2026y / 12 / 17} + 8h;

// The callbacks capture this, so a Fixture must stay where it was built. The breaker is declared
// last and so destroyed first, while the clock, settings and directory it works with still exist.
struct Fixture {
  testsupport::TempDir dir{"fuse"};
  testsupport::ManualClock clock{T0};
  agent::utils::GeneralConfig general;
  agent::mavro::config::MAVROConfig logs;
  // The CPU seconds are a running total, as a process reports them, so tests add to them and the
  // breaker takes differences.
  OwnUsage usage;  // what the next measurement reads
  bool usageFails = false;
  // Atomic because the loop test reads it while the breaker measures on another thread.
  std::atomic<int> measured = 0;
  std::vector<int> exits;
  std::unique_ptr<CircuitBreaker> cb;

  Fixture() {
    Environment env;
    // Copies the settings at each call, so a change a test makes to general is seen the next time
    // the breaker asks.
    env.general = [this] { return std::make_shared<const agent::utils::GeneralConfig>(general); };
    env.logsCollecting = [this] { return agent::mavro::config::collectsLogs(logs); };
    env.usage = [this]() -> agent::platform::SysResult<OwnUsage> {
      // Counted before the failure branch, so a failed measurement counts as an attempt.
      ++measured;
      if (usageFails) return std::unexpected(std::string("no such process"));
      return usage;
    };
    // Records the status and returns, so the process survives and a test can look at the exits,
    // states and records after a trip.
    env.exit = [this](int status) { exits.push_back(status); };
    env.pid = 4711;
    cb = std::make_unique<CircuitBreaker>(recordPath(), clock, std::move(env));
  }
  std::string recordPath() const { return dir.file(agent::protect::fuse::RECORD_FILE); }
  std::string records() const { return testsupport::readText(recordPath()); }

  // One check a minute later, with `cpuPct` of one processor used over that minute.
  void checkAfterMinute(double cpuPct, std::uint64_t memory = 50u << 20) {
    // Clock and CPU total move together before the check: 12 % adds 7.2 s over 60 s. The default
    // 50 MiB stays below both memory thresholds, which leaves the CPU figure to decide.
    clock.advance(60s);
    usage.cpuSeconds += cpuPct / 100 * 60;
    usage.memoryBytes = memory;
    cb->checkTheFuse();
  }
};

TEST(FuseThresholds, ZeroOrMissingSelectsTheDefaultsAndOtherValuesAreTakenAsGiven) {
  Fixture f;
  auto first = f.cb->get1stThreshold();
  auto second = f.cb->get2ndThreshold();
  EXPECT_EQ(first.cpuPct, 10);
  EXPECT_EQ(first.memory, 209715200u);
  EXPECT_EQ(second.cpuPct, 30);
  EXPECT_EQ(second.memory, 734003200u);

  // One value of each level is set and the other two left alone, which shows that each threshold
  // falls back on its own.
  f.general.CPU1stPctThreshold = 2.5;
  f.general.Memory2ndThreshold = 1;
  testsupport::LogCapture log;
  // This one call resolves both first-level values, so the two log lines below come from it: info
  // for a configured value, debug for a default.
  EXPECT_EQ(f.cb->get1stThreshold().cpuPct, 2.5);
  EXPECT_TRUE(
      log.has(spdlog::level::info, "CPU1stPctThreshold is set to user defined value(2.500000)"));
  EXPECT_TRUE(
      log.has(spdlog::level::debug, "Memory1stThreshold is set to default value(209715200)"));
  EXPECT_EQ(f.cb->get1stThreshold().memory, 209715200u);
  EXPECT_EQ(f.cb->get2ndThreshold().cpuPct, 30);
  EXPECT_EQ(f.cb->get2ndThreshold().memory, 1u);
}

// A CPU threshold of 0 or below is unset: the default applies, and a quiet agent stays up.
TEST(FuseThresholds, ACpuThresholdAtOrBelowZeroSelectsTheDefault) {
  for (double set : {0.0, -1.0, -50.0}) {
    Fixture f;
    f.general.CPU1stPctThreshold = set;
    f.general.CPU2ndPctThreshold = set;
    EXPECT_EQ(f.cb->get1stThreshold().cpuPct, 10) << set;
    EXPECT_EQ(f.cb->get2ndThreshold().cpuPct, 30) << set;
    // With -1 taken literally, even 1 % of CPU would reach both thresholds and end the agent; the
    // three quiet minutes show that it does not.
    f.usage = {0, 1 << 20};
    f.cb->checkTheFuse();
    f.checkAfterMinute(1);
    f.checkAfterMinute(1);
    f.checkAfterMinute(1);
    EXPECT_TRUE(f.exits.empty()) << set;
    EXPECT_TRUE(f.cb->states().empty()) << set;
  }
}

// The interval is the monotonic clock's: a wall clock stepped back or forward between two checks
// changes nothing in the percentage, while the records keep the wall time.
TEST(FuseCheck, AWallClockSteppedBetweenChecksDoesNotChangeTheCpuPercent) {
  for (auto step : {-59s, -3600s, 3600s}) {
    Fixture f;
    f.usage = {0, 1 << 20};
    f.cb->checkTheFuse();
    f.clock.advance(60s);
    // Set after the advance, so the wall clock disagrees with the real 60 s. With -59 s it has
    // moved by 1 s, and 3 s of CPU would read as 300 %; with +3600 s the same use would read as
    // about 0.08 %.
    f.clock.setWall(f.clock.now() + step);
    f.usage.cpuSeconds += 0.05 * 60;  // 5 % of one processor over the real minute
    testsupport::LogCapture log;
    f.cb->checkTheFuse();
    EXPECT_TRUE(f.exits.empty()) << step.count();
    EXPECT_TRUE(f.cb->states().empty()) << step.count();
    EXPECT_TRUE(
        log.has(spdlog::level::debug, "Get CPU percent successfully and CPU percent is: 5.000000"))
        << step.count() << log.dump();
  }
  // A record written after a step carries the stepped wall time.
  Fixture f;
  f.usage = {0, 1 << 20};
  f.cb->checkTheFuse();
  f.clock.advance(60s);
  const auto stepped = f.clock.now() - 1h;
  f.clock.setWall(stepped);
  // 18.6 s in 60 s is 31 %, above the second-level 30, so this single check trips and writes a
  // record.
  f.usage.cpuSeconds += 0.31 * 60;
  f.cb->checkTheFuse();
  ASSERT_EQ(f.exits, std::vector<int>{-1});
  // The last character is the line feed that ends the record; the parser is given the JSON alone.
  auto r = agent::protect::fuse::unmarshalRecord(f.records().substr(0, f.records().size() - 1));
  ASSERT_TRUE(r) << f.records();
  EXPECT_EQ(agent::protect::fuse::parseRecordTime(r->time), time_point_cast<nanoseconds>(stepped));
}

TEST(FuseCheck, MemoryExactlyAtTheSecondThresholdTripsAtOnceWithARecordOfTypeOne) {
  Fixture f;
  testsupport::LogCapture log;
  // 734003200 bytes is 700 MiB, the default second threshold itself, so the comparison has to
  // include equality.
  f.usage = {0, 734003200};
  f.cb->checkTheFuse();  // the first check: CPU 0, memory alone trips
  ASSERT_EQ(f.exits, std::vector<int>{-1});
  EXPECT_TRUE(log.has(spdlog::level::warn, "Agent will exit due to fuse protection")) << log.dump();
  auto text = f.records();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto r = agent::protect::fuse::unmarshalRecord(text.substr(0, text.size() - 1));
  ASSERT_TRUE(r) << text;
  EXPECT_EQ(r->pid, 4711);
  EXPECT_EQ(r->memory, 734003200u);
  EXPECT_EQ(r->tripType, 1);
  EXPECT_EQ(r->cpuPercent, 0);
  EXPECT_EQ(agent::protect::fuse::parseRecordTime(r->time), time_point_cast<nanoseconds>(T0));
}

TEST(FuseCheck, JustBelowEveryThresholdIsQuiet) {
  Fixture f;
  // One byte under the 200 MiB first level, and 9.9 % below stays under its 10 %. The empty states
  // show that neither check counted as a hit.
  f.usage = {0, 209715199};
  f.cb->checkTheFuse();
  f.checkAfterMinute(9.9, 209715199);
  EXPECT_TRUE(f.exits.empty());
  EXPECT_TRUE(f.cb->states().empty());
  EXPECT_TRUE(f.records().empty());
}

TEST(FuseCheck, TheFirstCheckNeverTripsOnCpuAndLaterOnesMeasureSinceThePrevious) {
  Fixture f;
  f.usage = {5000, 1 << 20};  // a process that has used much CPU before the fuse started
  f.cb->checkTheFuse();
  EXPECT_TRUE(f.exits.empty());
  EXPECT_TRUE(f.cb->states().empty());
  // Adds 18.6 s to the 5000 already used. Just this difference counts, and it crosses the second
  // level, hence trip type 1.
  f.checkAfterMinute(31);  // 31 % of one processor over the minute
  ASSERT_EQ(f.exits, std::vector<int>{-1});
  EXPECT_NE(f.records().find("\"trip_type\":1"), std::string::npos) << f.records();
}

TEST(FuseCheck, ThreeFirstLevelHitsAMinuteApartEndTheAgentAtTheThird) {
  Fixture f;
  // The first check has no earlier reading to subtract, so CPU hits can begin with the next one.
  f.cb->checkTheFuse();  // baseline
  f.checkAfterMinute(12);
  f.checkAfterMinute(12);
  EXPECT_TRUE(f.exits.empty());
  ASSERT_EQ(f.cb->states().size(), 2u);
  EXPECT_NEAR(f.cb->states()[0].CPUPct, 12, 1e-9);
  // A state keeps the wall time of its hit, here the first minute after the baseline.
  EXPECT_EQ(f.cb->states()[0].Time, T0 + 60s);
  f.checkAfterMinute(12);
  ASSERT_EQ(f.exits, std::vector<int>{-1});
  auto text = f.records();
  // Type 0 marks a trip by repeated first-level hits, type 1 one by the second level. Three hits
  // leave a single record, since one is written per trip and not per hit.
  EXPECT_NE(text.find("\"trip_type\":0}\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(FuseCheck, TwoHitsThenQuietChecksKeepTwoStatesAndTheNextHitEndsTheAgent) {
  Fixture f;
  f.cb->checkTheFuse();
  // 300 MiB lies between the 200 MiB and 700 MiB thresholds, so it counts as a hit without
  // tripping at once.
  f.checkAfterMinute(0, 300u << 20);  // memory alone is a first-level hit
  f.checkAfterMinute(15);
  // Quiet checks neither add nor remove states. The next hit comes 31 minutes after the second one
  // and still ends the agent: once two states are kept, the age of the pair does not save it.
  for (int i = 0; i < 30; ++i) f.checkAfterMinute(1);
  EXPECT_EQ(f.cb->states().size(), 2u);
  EXPECT_TRUE(f.exits.empty());
  f.checkAfterMinute(11);
  EXPECT_EQ(f.exits, std::vector<int>{-1});
}

TEST(FuseCheck, HitsFurtherApartThanTheWindowDropTheOlderStateWhenTheNewOneIsAdded) {
  Fixture f;
  f.cb->checkTheFuse();
  f.checkAfterMinute(20);
  f.clock.advance(100s);              // the next hit comes 160 s after the first
  f.checkAfterMinute(0, 300u << 20);  // on memory: the CPU figure spans the whole 160 s
  // The first hit, at 60 s, is dropped when the one at 220 s is added, because 160 s is more than
  // the window allows. The list therefore restarts with the new hit.
  ASSERT_EQ(f.cb->states().size(), 1u);
  EXPECT_EQ(f.cb->states()[0].Time, T0 + 220s);
  f.checkAfterMinute(20);  // 60 s later: two states, no exit
  EXPECT_EQ(f.cb->states().size(), 2u);
  EXPECT_TRUE(f.exits.empty());
}

TEST(FuseCheck, AFailedMeasurementSkipsTheCheckAndTheNextOneGoesOn) {
  Fixture f;
  testsupport::LogCapture log;
  f.usageFails = true;
  // 800 MiB would trip the second level at once, so the absence of an exit shows that the failed
  // check never reached the thresholds.
  f.usage = {0, 800u << 20};
  f.cb->checkTheFuse();
  EXPECT_TRUE(f.exits.empty());
  EXPECT_TRUE(log.has(spdlog::level::err, "Get CPU pct failed, checkTheFuse return")) << log.dump();
  f.usageFails = false;
  // Memory needs no earlier reading, so the first successful check trips although the clock has
  // not moved.
  f.cb->checkTheFuse();
  EXPECT_EQ(f.exits, std::vector<int>{-1});
}

TEST(FuseCheck, AnUnwritableRecordFileCostsOnlyTheRecord) {
  // Built without the Fixture because the record path must point into a directory that does not
  // exist.
  testsupport::TempDir dir("fuse-nodir");
  testsupport::ManualClock clock{T0};
  std::vector<int> exits;
  Environment env;
  env.general = [] { return std::make_shared<const agent::utils::GeneralConfig>(); };
  env.logsCollecting = [] { return false; };
  // 1 TiB is far above the second level, so the very first check trips.
  env.usage = []() -> agent::platform::SysResult<OwnUsage> { return OwnUsage{0, 1ull << 40}; };
  env.exit = [&](int status) { exits.push_back(status); };
  testsupport::LogCapture log;
  CircuitBreaker cb(dir.file("missing/dir/kymoAgentCircuitBreaker"), clock, std::move(env));
  cb.checkTheFuse();
  // The exit follows even when the record cannot be opened; losing the record must not keep an
  // overloaded agent running.
  EXPECT_EQ(exits, std::vector<int>{-1});
  EXPECT_TRUE(log.anyStartsWith(spdlog::level::err, "Open/Create ")) << log.dump();
}

// The fuse is off in one combination: log collection enabled, at least one group configured, and
// the switch not forced. The last two rows differ in the forced switch alone.
TEST(FuseSwitch, TheForcedSwitchAndTheLogServiceDecideWhetherAnythingIsMeasured) {
  struct Case {
    bool forced, logsEnabled, withGroup, active;
  } cases[] = {
      {false, false, false, true}, {false, true, false, true}, {false, false, true, true},
      {false, true, true, false},  {true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.forced << c.logsEnabled << c.withGroup);
    Fixture f;
    f.general.MAVROCircuitBreakerEnable = c.forced;
    f.logs.Enable = c.logsEnabled;
    // A default-constructed group is enough; enabling logs with no group leaves the fuse active.
    if (c.withGroup) f.logs.Groups.emplace_back();
    // Large enough that an active fuse exits on its first check. An inactive one must not even
    // call the usage callback, which the measured count shows.
    f.usage = {0, 1ull << 40};
    EXPECT_EQ(f.cb->isCBEnable(), c.active);
    f.cb->checkTheFuse();
    EXPECT_EQ(f.measured.load(), c.active ? 1 : 0);
    EXPECT_EQ(f.exits.size(), c.active ? 1u : 0u);
  }
}

// Goes through the same marshalling the module offers for its records, so the start-up tests read
// lines in the real format, each ended by a line feed.
std::string recordLine(system_clock::time_point t, int type = 0) {
  return agent::protect::fuse::marshalRecord(
             Record{agent::protect::fuse::recordTimeText(t), 4711, 12.5, 1024, type}) +
         "\n";
}

// Three records within twelve minutes of the clock's time are needed. At 11 min, 5 min and 1 s the
// sleep is due, and the one 30 min old is ignored. A damaged line or a foreign time form is
// skipped without ending the read, and a last record without a line feed still counts.
TEST(FuseStartup, ThreeRecordsOfTheLastTwelveMinutesMakeTheSleepDue) {
  struct Case {
    const char* name;
    std::string text;
    bool due;
  } cases[] = {
      {"three recent and one old",
       recordLine(T0 - 30min) + recordLine(T0 - 11min) + recordLine(T0 - 5min) +
           recordLine(T0 - 1s),
       true},
      {"two recent and a damaged line",
       recordLine(T0 - 2min) + "{\"time\": \"2026-12-17 08:00:00 +0000 UTC\", \"pid\":\n" +
           recordLine(T0 - 1min),
       false},
      {"a time in another form is not counted",
       recordLine(T0 - 2min) + recordLine(T0 - 1min) +
           "{\"time\":\"2026-12-17T07:59:00Z\",\"pid\":1,\"cpu_percent\":1,\"memory\":1,"
           "\"trip_type\":0}\n",
       false},
      {"empty lines and no final line feed",
       "\n\n" + recordLine(T0 - 3min) + "\n" + recordLine(T0 - 2min) + "\r\n" +
           recordLine(T0 - 1min).substr(0, recordLine(T0 - 1min).size() - 1),
       true},
      {"older than twelve minutes",
       recordLine(T0 - 13min) + recordLine(T0 - 14min) + recordLine(T0 - 15min), false},
      {"empty file", "", false},
  };
  // The clock is never advanced, so the ages in the table are measured from T0 exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    testsupport::writeText(f.recordPath(), c.text);
    EXPECT_EQ(f.cb->IsSleepNeeded(), c.due);
  }
}

TEST(FuseStartup, AnyNumberOfLinesIsReadWithinABoundedLineLength) {
  Fixture f;
  std::string text;
  // These are at least an hour old and cannot make the sleep due; they force the reader through a
  // long file before it reaches the records that matter.
  for (int i = 0; i < 5000; ++i) text += recordLine(T0 - 1h - seconds(i));
  text += std::string(3 << 20, 'x') + "\n";  // one damaged line of 3 MiB
  // The three recent records come after the oversized line, so the answer is true only if reading
  // resumes correctly behind it.
  for (int i = 0; i < 3; ++i) text += recordLine(T0 - seconds(i + 1));
  testsupport::writeText(f.recordPath(), text);
  testsupport::LogCapture log;
  EXPECT_TRUE(f.cb->IsSleepNeeded());
  // Without this flag the length check below would pass even if no such message had been logged.
  bool sawCutLine = false;
  for (const auto& l : log.at(spdlog::level::err)) {
    if (l.starts_with("Unmarshal record failed")) {
      sawCutLine = true;
      // The logged text stays under twice the line limit, so the 3 MiB line is cut before it
      // reaches the log.
      EXPECT_LT(l.size(), 2 * agent::protect::fuse::MAX_RECORD_LINE);
    }
  }
  EXPECT_TRUE(sawCutLine) << log.dump();
}

TEST(FuseStartup, NoFileIsNotDueAndDeleteAndSleepDoTheirPart) {
  Fixture f;
  testsupport::LogCapture log;
  EXPECT_FALSE(f.cb->IsSleepNeeded());
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "Circuit breaker record file(" + f.recordPath() + ") does not exist"));
  // Deleting a file that is not there just logs a warning, so no check for existence is needed
  // beforehand.
  f.cb->DelFile();
  EXPECT_TRUE(
      log.has(spdlog::level::warn, "Circuit breaker file(" + f.recordPath() + ") does not exist"));

  testsupport::writeText(f.recordPath(), recordLine(T0));
  f.cb->DelFile();
  EXPECT_FALSE(std::filesystem::exists(f.recordPath()));

  // The sleep lasts the table's 1200 s on the clock, unless a stop comes first.
  std::atomic<int> slept{-1};
  // -1 stands for a Sleep that has not returned; Sleep gives 1 after the full time and 0 when
  // stopped early.
  std::jthread sleeper([&](std::stop_token st) { slept = f.cb->Sleep(st); });
  // Time may move only once the sleeper is waiting. An earlier advance could pass before its
  // deadline was set, and the 1199 s and 1 s steps would no longer add up to it.
  ASSERT_TRUE(f.clock.awaitWaiters(1));
  EXPECT_EQ(f.clock.waits(), std::vector<steady_clock::duration>{1200s});
  f.clock.advance(1199s);
  ASSERT_TRUE(f.clock.awaitWaiters(1));
  EXPECT_EQ(slept.load(), -1) << "woke before the 1200 s were up";
  f.clock.advance(1s);
  // The join makes sure the result has been stored before it is read.
  sleeper.join();
  EXPECT_EQ(slept.load(), 1);
  EXPECT_TRUE(
      log.has(spdlog::level::warn, "Agent will sleep for 1200 seconds due to fuse protection."));

  // Reuses slept, which still holds 1, so reading 0 afterwards proves that the stop ended this
  // second sleep. The clock is not moved here.
  std::jthread stopped([&](std::stop_token st) { slept = f.cb->Sleep(st); });
  ASSERT_TRUE(f.clock.awaitWaiters(1));
  stopped.request_stop();
  stopped.join();
  EXPECT_EQ(slept.load(), 0);
}

TEST(FuseLoop, ChecksOncePerPeriodFromOnePeriodAfterTheStartUntilStopped) {
  Fixture f;
  std::jthread loop([&](std::stop_token st) { f.cb->Start(st); });
  ASSERT_TRUE(f.clock.awaitWaiters(1));
  // Read once the loop is already waiting, so a check made at the start would have been counted by
  // now.
  EXPECT_EQ(f.measured.load(), 0) << "no check at the start";
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(f.clock.advanceToNextDeadline());
    // Advancing the clock releases the loop, but its check runs on the other thread, so the count
    // has to be awaited.
    ASSERT_TRUE(testsupport::waitUntil([&] { return f.measured.load() == n; })) << n;
  }
  ASSERT_TRUE(f.clock.awaitWaiters(1));
  // Two waits that ran out and a third in progress, each of 60 s.
  EXPECT_EQ(f.clock.waits(), std::vector<steady_clock::duration>(3, 60s));
  loop.request_stop();
  loop.join();
  // The stop arrives during the third wait and must end the loop without one more check.
  EXPECT_EQ(f.measured.load(), 2);
}

TEST(TripRecord, IsWrittenByteExactAndReadBack) {
  Record r{"2026-12-17 08:00:00.5 +0800 CST", 77, 12.25, 734003200, 1};
  // Compares the whole text, so a change in key order, spacing or number format fails here.
  EXPECT_EQ(agent::protect::fuse::marshalRecord(r),
            "{\"time\":\"2026-12-17 08:00:00.5 +0800 CST\",\"pid\":77,\"cpu_percent\":12.25,"
            "\"memory\":734003200,\"trip_type\":1}");
  // Reading is looser than writing: keys match whatever their case, and unknown ones are ignored.
  auto back = agent::protect::fuse::unmarshalRecord(
      "{\"TIME\":\"x\",\"Pid\":77,\"extra\":[1],\"cpu_percent\":3,\"memory\":5,\"trip_type\":0}");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->time, "x");
  EXPECT_EQ(back->pid, 77);
  EXPECT_EQ(back->cpuPercent, 3);
  // A wrong value type, a negative memory size, an array in place of an object and cut-off JSON
  // each reject the whole record.
  for (const char* bad : {"{\"pid\":\"77\"}", "{\"memory\":-1}", "[]", "{\"time\":1}", "{"}) {
    EXPECT_FALSE(agent::protect::fuse::unmarshalRecord(bad)) << bad;
  }
}

TEST(TripRecord, TimeTextsParseToTheirInstantByTheNumericOffset) {
  using agent::protect::fuse::parseRecordTime;
  auto at = [](sys_days d, nanoseconds t) { return sys_time<nanoseconds>(d) + t; };
  // The offset is subtracted: 15:04:05.25 at +0800 is 07:04:05.25 UTC.
  EXPECT_EQ(parseRecordTime("2026-12-17 15:04:05.25 +0800 CST"),
            at(2026y / 12 / 17, 7h + 4min + 5s + 250ms));
  // A negative offset adds time, so 01:00 becomes 02:30. The abbreviation must be present but has
  // no effect, as XYZ is no known zone.
  EXPECT_EQ(parseRecordTime("2026-12-17 01:00:00 -0130 XYZ"), at(2026y / 12 / 17, 2h + 30min));
  EXPECT_EQ(parseRecordTime("2026-12-17 01:00:00.123456789 +0000 UTC"),
            at(2026y / 12 / 17, 1h + 123456789ns));
  // Subtracting 5 h 30 min crosses midnight into the previous day. The abbreviation may itself be
  // a numeric offset.
  EXPECT_EQ(parseRecordTime("2026-12-17 01:00:00 +0530 +0530"), at(2026y / 12 / 16, 19h + 30min));
  // Refused are the ISO form, a missing abbreviation, a day the month lacks, a point without
  // digits, hour 24, trailing text and an empty text.
  for (const char* bad :
       {"2026-12-17T01:00:00Z", "2026-12-17 01:00:00 +0800", "2026-02-30 01:00:00 +0000 UTC",
        "2026-12-17 01:00:00. +0000 UTC", "2026-12-17 24:00:00 +0000 UTC",
        "2026-12-17 01:00:00 +0000 UTC extra", ""}) {
    EXPECT_FALSE(parseRecordTime(bad)) << bad;
  }
  // What is written reads back to the same instant, with the fraction's trailing zeros dropped.
  for (auto t : {T0, T0 + 250ms, T0 + 1ns, T0 - 10000h}) {
    auto text = agent::protect::fuse::recordTimeText(t);
    EXPECT_EQ(parseRecordTime(text), time_point_cast<nanoseconds>(t)) << text;
  }
  // Date and time to the second take 19 characters, so the point sits at index 19; 250 ms is
  // written as .25, and whole seconds get no point.
  EXPECT_EQ(agent::protect::fuse::recordTimeText(T0 + 250ms).find(".25 "), 19u);
  EXPECT_EQ(agent::protect::fuse::recordTimeText(T0).find('.'), std::string::npos);
}

TEST(TripRecord, YearsAnInstantCannotHoldAreRefused) {
  // A damaged file may carry any four-digit year; the instant is counted in nanoseconds.
  using agent::protect::fuse::parseRecordTime;
  // A 64-bit nanosecond count runs from September 1677 to April 2262. The year as written must lie
  // in 1678 to 2261, so the ends of 1677 and 2262 are refused although some of their instants
  // would fit.
  for (const char* bad : {"0000-01-01 00:00:00 +0000 UTC", "1013-06-15 11:58:00 +0000 UTC",
                          "1677-12-31 23:59:59 +0000 UTC", "2262-01-01 00:00:00 +0000 UTC",
                          "9999-12-31 23:59:59 -9959 X"}) {
    EXPECT_FALSE(parseRecordTime(bad)) << bad;
  }
  // The limit applies to the written year, not to the UTC result: this offset moves the instant
  // back into 1677, which the count still holds.
  EXPECT_EQ(parseRecordTime("1678-01-01 00:00:00 +9959 X"),
            sys_time<nanoseconds>(sys_days(1678y / 1 / 1)) - 99h - 59min);
  // The opposite edge: the offset carries the last second of 2261 about four days into 2262, still
  // within the count.
  EXPECT_EQ(parseRecordTime("2261-12-31 23:59:59 -9959 X"),
            sys_time<nanoseconds>(sys_days(2261y / 12 / 31)) + 23h + 59min + 59s + 99h + 59min);
}

}  // namespace
