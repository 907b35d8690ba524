// The collection record: its file format, file identity across renames and rewrites, the
// start-up cleaning, bad record files and the exits where the record cannot be kept.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logs/loggers.h"
#include "core/mavro/file/fingerprint_cache.h"
#include "core/mavro/file/record_json.h"
#include "core/mavro/file/record_time.h"
#include "core/mavro/file/recorder.h"
#include "core/utils/files/files.h"
#include "core/utils/text/json_writer.h"
#include "platform/files.h"
#include "support/local_zone.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace mf = agent::mavro::file;
using namespace std::chrono;
using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::readText;
using testsupport::TempDir;

// A JSON string literal of `s` (paths carry "\" on Windows).
std::string quoted(const std::string& s) {
  // The appender adds the surrounding quotes as well as the escapes, so callers join the result
  // straight into JSON text without quoting it again.
  std::string out;
  agent::utils::json::appendString(out, s);
  return out;
}

// One record entry for `path`, written as the agent writes it.
std::string entry(const std::string& path, const std::string& rest) {
  // `rest` goes in as raw JSON members, with no comma before or after them. Nothing is checked or
  // escaped, which lets the bad-record cases pass wrong types and half-formed entries through the
  // same helper.
  return "{\"filePath\":" + quoted(path) + "," + rest + "}";
}

// The file system keeps times on its own clock, whose epoch may differ from the system clock's,
// hence the conversion. Writing to a file stamps it with the current time, so this has to come
// after the last write.
void setModified(const std::string& path, system_clock::time_point t) {
  fs::last_write_time(path, file_clock::from_sys(t));
}

// Rewrites the file in place (same file, same identity), as a truncating logger does.
void rewriteInPlace(const std::string& path, const std::string& text) {
  // Truncating keeps the existing file and with it the identity, whereas `dir_.write` puts a new
  // file under the name. Tests pick between the two on purpose. Binary mode keeps line feeds from
  // growing into two bytes on Windows, which would upset the sizes and offsets the tests count on.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A recorder on a private folder whose exits are recorded instead of ending the process.
class RecordTest : public testing::Test {
 protected:
  // The recorder is built on first use, so a test can still change `recordDir_`, `topics_` or the
  // clock before its first call. Resetting `recorder_` makes the next call build a fresh one with
  // empty memory on the folder set by then. The creation is not guarded, so the first call must
  // come before a test starts threads.
  mf::Recorder& recorder() {
    if (!recorder_) {
      recorder_ = std::make_unique<mf::Recorder>(mf::RecorderOptions{
          .dir = recordDir_,
          .topicPaths = [this] { return topics_; },
          .exit = [this](int status) { exits_.push_back(status); },
          .clock = clock_,
      });
    }
    return *recorder_;
  }
  // Follows `recordDir_`, so it also reads the record of a test that has moved the folder.
  std::string recordText() const { return readText(recordDir_ + "/record.json"); }
  // Writes into `dir_`, not `recordDir_`, so it reaches the recorder only while the record folder
  // is left at its default.
  void writeRecord(const std::string& text) const { dir_.write("record.json", text); }
  // Decodes the file itself and so shows what was committed, independent of the recorder's memory.
  // A record that does not decode fails the test but still returns an empty list, which is why
  // callers assert the count before they index.
  mf::FileStates recordOnDisk() const {
    auto decoded = mf::decodeStates(recordText());
    EXPECT_TRUE(decoded.has_value()) << recordText();
    return decoded.value_or(mf::FileStates{});
  }
  // Takes identity and fingerprint from the file as it is now, so a test calls it again after each
  // change. For a file that cannot be examined it fails the test and returns a default state.
  mf::FileState examine(const std::string& path) const {
    auto s = mf::examineFile(path);
    EXPECT_TRUE(s.has_value()) << path;
    return s.value_or(mf::FileState{});
  }

  // Declaration order matters here: `recordDir_` is initialised from `dir_`, and `recorder_` comes
  // last so that it is destroyed first, while the members its callbacks use through `this` are
  // still alive.
  TempDir dir_{"record"};
  std::string recordDir_ = dir_.str();
  std::vector<std::string> topics_;
  // The machine's time unless a test sets it: the files the tests write are fresh.
  testsupport::ManualClock clock_{system_clock::now()};
  // The exit callback returns, unlike a real exit, so the recorder's code runs on after it. One
  // call may therefore add more than one status.
  std::vector<int> exits_;
  std::unique_ptr<mf::Recorder> recorder_;
};

// ---- the file format ----

// Written by hand: key order, escapes, the two time forms, the line feed at the end.
const std::string kFixture =
    "[{\"filePath\":\"/var/log/a\\u003cb\\u003e\\u0026c.log\",\"offset\":1234,"
    "\"fileStateOs\":{\"idxhi\":1,\"idxlo\":4294967295,\"vol\":66306},"
    "\"finger_print\":\"5d41402abc4b2a76b9719d911017c592\",\"finished\":true,"
    "\"timestamp\":\"2024-03-05T14:07:09.1234567+08:00\",\"line_number\":42},"
    "{\"filePath\":\"C:\\\\logs\\\\b.log\",\"offset\":0,"
    "\"fileStateOs\":{\"idxhi\":0,\"idxlo\":0,\"vol\":0},\"finger_print\":\"\",\"finished\":true,"
    "\"timestamp\":\"0001-01-01T00:00:00Z\",\"line_number\":0},"
    "{\"filePath\":\"x\",\"offset\":18446744073709551615,"
    "\"fileStateOs\":{\"idxhi\":0,\"idxlo\":7,\"vol\":0},\"finger_print\":\"f\",\"finished\":true,"
    "\"timestamp\":\"1999-12-31T23:59:59.5-03:30\",\"line_number\":9}]\n";

// The numbers sit at the edges of their types: 4294967295 is the largest 32-bit value and
// 18446744073709551615 the largest 64-bit one. A reader that went through a signed integer or a
// double would lose the latter.
TEST_F(RecordTest, RecordFileRoundTripsByteExactly) {
  writeRecord(kFixture);
  mf::FileStates states = recorder().GetStatesFromRecordFile();
  ASSERT_EQ(states.States.size(), 3u);

  // The values themselves, so that a reading fault mirrored by a writing fault still shows.
  const mf::FileState& a = states.States[0];
  EXPECT_EQ(a.FilePath, "/var/log/a<b>&c.log");
  EXPECT_EQ(a.OffSet, 1234u);
  EXPECT_EQ(a.FileStateOS, (mf::StateOS{1, 4294967295u, 66306}));
  EXPECT_EQ(a.FingerPrint, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(a.LineNumber, 42u);
  // 14:07:09 at +08:00 is 06:07:09 UTC. `Seconds` holds the UTC instant and the offset is kept
  // beside it, so the original text can be written again.
  EXPECT_EQ(
      a.Timestamp.Seconds,
      duration_cast<seconds>((sys_days{2024y / March / 5} + 6h + 7min + 9s).time_since_epoch())
          .count());
  // The fraction .1234567 has seven digits and is scaled to nine: 123456700 nanoseconds.
  EXPECT_EQ(a.Timestamp.Nanos, 123456700u);
  EXPECT_EQ(a.Timestamp.Offset, 8 * 3600);
  EXPECT_EQ(states.States[1].FilePath, "C:\\logs\\b.log");
  // Year 1 at midnight UTC is the value of a default `RecordTime`, so a state that was never
  // stamped survives the round trip too.
  EXPECT_EQ(states.States[1].Timestamp, mf::RecordTime{});
  EXPECT_EQ(states.States[2].OffSet, 18446744073709551615u);
  // The sign covers hours and minutes together: -03:30 is -(10800 + 1800) = -12600 seconds, not
  // -10800 + 1800.
  EXPECT_EQ(states.States[2].Timestamp.Offset, -(3 * 3600 + 30 * 60));

  // The file is written from the decoded values, so equal bytes prove that key order, escapes,
  // trimmed fractions and offsets all come from the writer.
  ASSERT_TRUE(recorder().ReWriteRecordFile(states).has_value());
  EXPECT_EQ(recordText(), kFixture);
  EXPECT_TRUE(exits_.empty());
}

TEST_F(RecordTest, EmptyListIsAnEmptyArray) {
  ASSERT_TRUE(recorder().ReWriteRecordFile({}).has_value());
  // An empty list must give an array, not `null` or an empty file, and it ends with the same line
  // feed as a full one.
  EXPECT_EQ(recordText(), "[]\n");
}

TEST_F(RecordTest, StateThatCannotBeEncodedLeavesTheOldRecord) {
  writeRecord(kFixture);
  mf::FileStates states = recorder().GetStatesFromRecordFile();
  // The bad state is the second of three, so a writer that sent entries to the file as it encoded
  // them would leave a partial record behind. The expected text shows that encoding is finished
  // before the old file is touched.
  states.States[1].Timestamp.Seconds = 253402300800;  // year 10000
  LogCapture log(agent::logs::mavroLogger());
  EXPECT_FALSE(recorder().ReWriteRecordFile(states).has_value());
  EXPECT_TRUE(log.anyStartsWith(spdlog::level::err, "Error when encoding the states: "))
      << log.dump();
  EXPECT_EQ(recordText(), kFixture);
  // A state that cannot be encoded is reported through the return value and the log; it does not
  // end the process, as a record that cannot be opened does.
  EXPECT_TRUE(exits_.empty());
}

TEST(RecordTime, FormatsAndReads) {
  struct Case {
    std::string text;
    std::int64_t seconds;
    std::uint32_t nanos;
    std::int32_t offset;
  };
  const std::int64_t day2000 = 946684800;  // 2000-01-01T00:00:00Z
  // Several texts name one instant: 08:00 at +08:00 and 19:30 at -04:30 the evening before are
  // both midnight UTC, and only the offset tells them apart. Before 1970 the seconds round down
  // and the nanoseconds stay positive, so one millisecond before the epoch is -1 s plus 999000000
  // ns.
  const std::vector<Case> cases = {
      {"2000-01-01T00:00:00Z", day2000, 0, 0},
      {"2000-01-01T00:00:00.5Z", day2000, 500000000, 0},
      {"2000-01-01T00:00:00.000000001Z", day2000, 1, 0},
      {"2000-01-01T08:00:00.12+08:00", day2000, 120000000, 28800},
      {"1999-12-31T19:30:00-04:30", day2000, 0, -16200},
      {"1969-12-31T23:59:59.999Z", -1, 999000000, 0},
      {"0001-01-01T00:00:00Z", mf::RecordTime{}.Seconds, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    mf::RecordTime t{c.seconds, c.nanos, c.offset};
    EXPECT_EQ(mf::formatRfc3339(t).value_or("error"), c.text);
    EXPECT_EQ(mf::parseRfc3339(c.text), std::optional<mf::RecordTime>(t));
  }
}

TEST(RecordTime, AcceptedVariantsAndRefusals) {
  // Read, though not the form written: the written form follows.
  const std::vector<std::pair<std::string, std::string>> variants = {
      {"2000-01-01t00:00:00z", "2000-01-01T00:00:00Z"},
      {"2000-01-01T00:00:00+00:00", "2000-01-01T00:00:00Z"},
      {"2000-01-01T00:00:00.1234567899Z", "2000-01-01T00:00:00.123456789Z"},
      {"2000-01-01T00:00:00.500Z", "2000-01-01T00:00:00.5Z"},
  };
  for (const auto& [in, out] : variants) {
    auto t = mf::parseRfc3339(in);
    ASSERT_TRUE(t.has_value()) << in;
    EXPECT_EQ(mf::formatRfc3339(*t).value_or("error"), out);
  }
  // Each text breaks one point of the form or a range: a day that month lacks, hour 24, second 60
  // even though leap seconds exist, a point with no digits after it, an offset without its colon,
  // or text left over at the end.
  for (const char* bad :
       {"", "2000-01-01", "2000-01-01T00:00:00", "2000-01-01 00:00:00Z", "2000-02-30T00:00:00Z",
        "2000-13-01T00:00:00Z", "2000-01-01T24:00:00Z", "2000-01-01T00:60:00Z",
        "2000-01-01T00:00:60Z", "2000-01-01T00:00:00.Z", "2000-01-01T00:00:00+0800",
        "2000-01-01T00:00:00+24:00", "2000-01-01T00:00:00Zx", "20000-01-01T00:00:00Z",
        "2000-1-01T00:00:00Z"}) {
    EXPECT_FALSE(mf::parseRfc3339(bad).has_value()) << bad;
  }
  // RFC 3339 has four year digits.
  EXPECT_FALSE(mf::formatRfc3339({253402300800, 0, 0}).has_value());
  // One second before year 0000, the mirror of the year 10000 case above.
  EXPECT_FALSE(mf::formatRfc3339({-62167219201, 0, 0}).has_value());
  // Adding the 3600 second offset to the largest 64-bit value would overflow, which is undefined
  // for signed integers. The formatter has to refuse such a time rather than compute its local
  // form first.
  EXPECT_FALSE(mf::formatRfc3339({std::numeric_limits<std::int64_t>::max(), 0, 3600}).has_value());
}

TEST(RecordTime, FromTimePointKeepsTheInstantInTheLocalOffset) {
  // The zone must be set before the conversion, which takes its offset from the local zone.
  // Shanghai is at +08:00 the whole year, so 06:07:09 UTC has to come out as 14:07:09.
  agent::testing::LocalZone zone("Asia/Shanghai");
  const auto t = sys_days{2024y / March / 5} + 6h + 7min + 9s + 123456789ns;
  mf::RecordTime r = mf::RecordTime::fromTimePoint(t);
  EXPECT_EQ(mf::formatRfc3339(r).value_or("error"), "2024-03-05T14:07:09.123456789+08:00");
  EXPECT_EQ(mf::parseRfc3339(mf::formatRfc3339(r).value_or("")), std::optional(r));
}

// ---- identity ----

TEST_F(RecordTest, RenamedFileKeepsItsStateAndTheNextCommitRecordsTheNewName) {
  // Commits find new names by listing these patterns. Both the old and the new name of the file
  // match, otherwise the rename could not be followed.
  topics_ = {dir_.file("logs") + "/*.log"};
  const std::string oldPath = dir_.write("logs/app.log", "first line\nsecond\n");
  const std::string other = dir_.write("logs/other.log", "another file\n");
  recorder().InitRecord();
  // 11 is the length of "first line\n", so the committed position is the start of the second line.
  recorder().UpdateRecord(examine(oldPath), 11, 1);

  const std::string newPath = dir_.file("logs/app-1.log");
  fs::rename(oldPath, newPath);
  // The look-up gets a state with the new path and still finds the old one, so it goes by identity
  // and fingerprint and not by name.
  auto found = recorder().FileStateExistInRecord(examine(newPath));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->OffSet, 11u);
  EXPECT_EQ(found->LineNumber, 1u);

  // The commit of another file corrects the renamed one's path in the file.
  recorder().UpdateRecord(examine(other), 13, 1);
  mf::FileStates onDisk = recordOnDisk();
  ASSERT_EQ(onDisk.States.size(), 2u);
  // Compared as paths and not as strings, because a listed path may use other separators than the
  // one the test put together.
  EXPECT_EQ(fs::path(onDisk.States[0].FilePath), fs::path(newPath));
  EXPECT_EQ(onDisk.States[0].OffSet, 11u);
  EXPECT_EQ(fs::path(onDisk.States[1].FilePath), fs::path(other));
  EXPECT_TRUE(exits_.empty());
}

// Rotation that makes a new name for each file would otherwise grow the record without bound,
// and every commit parses and rewrites all of it.
TEST_F(RecordTest, StatesOfFilesThatAreGoneLeaveTheRecordAtMostOnceAPeriod) {
  topics_ = {dir_.file("logs") + "/*.log"};
  const std::string kept = dir_.write("logs/kept.log", "kept\n");
  const std::string renamed = dir_.write("logs/app.log", "renamed within the pattern\n");
  const std::string deleted = dir_.write("logs/job-1.log", "one job\n");
  const std::string replaced = dir_.write("logs/job-2.log", "another job\n");
  recorder().InitRecord();
  // One state for each outcome: unchanged, renamed within the pattern, deleted, and replaced under
  // the same name.
  for (const auto& p : {kept, renamed, deleted, replaced})
    recorder().UpdateRecord(examine(p), 1, 1);
  ASSERT_EQ(recordOnDisk().States.size(), 4u);

  fs::rename(renamed, dir_.file("logs/app-1.log"));
  fs::remove(deleted);
  // Written beside and renamed over it: another identity under the old name.
  dir_.write("logs/job-2.log", "a new file under the old name\n");

  // Within the period nothing is pruned.
  clock_.advance(clock_.duration(agent::runtime::Wait::RecordPrunePeriod) - 1s);
  recorder().UpdateRecord(examine(kept), 2, 1);
  EXPECT_EQ(recordOnDisk().States.size(), 4u);
  EXPECT_EQ(recorder().States().States.size(), 4u);

  clock_.advance(1s);
  recorder().UpdateRecord(examine(kept), 3, 1);
  std::vector<fs::path> onDisk;
  for (const auto& st : recordOnDisk().States) onDisk.push_back(st.FilePath);
  // `job-2.log` still exists by name, but its identity is no longer the recorded one, so its state
  // goes as well. A check that asked only whether the path exists would keep it and hand an old
  // offset to a new file.
  EXPECT_EQ(onDisk, (std::vector<fs::path>{kept, dir_.file("logs/app-1.log")}));
  std::vector<fs::path> inMemory;
  for (const auto& st : recorder().States().States) inMemory.push_back(st.FilePath);
  EXPECT_EQ(inMemory, (std::vector<fs::path>{kept, renamed}))
      << "the renamed file keeps its state in memory too, under the name memory knows";
  EXPECT_TRUE(exits_.empty());
}

TEST_F(RecordTest, RewrittenOrCopiedFileIsNewUnlessItsFirstLineIsTheSame) {
  const std::string path = dir_.write("app.log", "2024-01-01 started\nmore\n");
  recorder().InitRecord();
  // 24 is the whole file: 19 bytes of first line and 5 of "more\n".
  recorder().UpdateRecord(examine(path), 24, 2);

  // Truncated and rewritten with the same first line: the same file, its offset kept.
  rewriteInPlace(path, "2024-01-01 started\n");
  auto same = recorder().FileStateExistInRecord(examine(path));
  ASSERT_TRUE(same.has_value());
  // The file now has 19 bytes, less than the recorded 24. The look-up compares identity and first
  // line, not size, so whoever uses the offset has to allow for a file shorter than it.
  EXPECT_EQ(same->OffSet, 24u);

  // A copy has the same first line but is another file.
  const std::string copy = dir_.file("copy.log");
  fs::copy_file(path, copy);
  // With the fingerprints shown to be equal, the failed look-up that follows can only come from
  // the identity.
  EXPECT_EQ(examine(copy).FingerPrint, examine(path).FingerPrint);
  EXPECT_FALSE(recorder().FileStateExistInRecord(examine(copy)).has_value());

  // Truncated and rewritten with another first line: a new file.
  rewriteInPlace(path, "2024-02-02 started again\n");
  // The reverse of the copy: the identity is unchanged and the fingerprint alone makes the file
  // new.
  EXPECT_FALSE(recorder().FileStateExistInRecord(examine(path)).has_value());
}

TEST_F(RecordTest, EmptyFileBecomesNewOnceItsFirstLineIsWritten) {
  const std::string path = dir_.write("app.log", "");
  recorder().InitRecord();
  mf::FileState empty = examine(path);
  EXPECT_EQ(empty.FingerPrint, "");
  // The empty file is recorded like any other and is found again as long as nothing is written to
  // it.
  recorder().UpdateRecord(empty, 0, 0);
  EXPECT_TRUE(recorder().FileStateExistInRecord(examine(path)).has_value());
  // The text has no line feed yet, but even part of a first line changes the fingerprint. The
  // state recorded for the empty file then no longer matches.
  rewriteInPlace(path, "partial first li");
  EXPECT_FALSE(recorder().FileStateExistInRecord(examine(path)).has_value());
}

// ---- memory and file ----

TEST_F(RecordTest, InFlightStateStaysInMemoryUntilItsCommit) {
  const std::string path = dir_.write("app.log", "line\n");
  recorder().InitRecord();
  mf::FileState s = examine(path);
  // An unfinished state stands for a file still being worked on. `UpdateState` puts it in memory
  // and leaves the file at the empty array `InitRecord` wrote.
  s.Finished = false;
  recorder().UpdateState(s);
  EXPECT_EQ(recordText(), "[]\n");
  ASSERT_TRUE(recorder().FileStateExistInRecord(s).has_value());
  EXPECT_FALSE(recorder().FileStateExistInRecord(s)->Finished);

  // The state passed in is still unfinished; the commit itself sets `Finished`, both in the file
  // and in memory.
  recorder().UpdateRecord(s, 5, 1);
  mf::FileStates onDisk = recordOnDisk();
  ASSERT_EQ(onDisk.States.size(), 1u);
  EXPECT_TRUE(onDisk.States[0].Finished);
  EXPECT_EQ(onDisk.States[0].OffSet, 5u);
  EXPECT_TRUE(recorder().FileStateExistInRecord(s)->Finished);
}

// The look-up every tick makes for every listed file goes through an index of the states; it must
// follow states that join, change and leave.
TEST_F(RecordTest, LookUpFollowsStatesThatJoinChangeAndLeave) {
  recorder().InitRecord();
  mf::FileState a = examine(dir_.write("a.log", "first of a\n"));
  mf::FileState b = examine(dir_.write("b.log", "first of b\n"));
  mf::FileState c = examine(dir_.write("c.log", "first of c\n"));
  a.Finished = b.Finished = true;
  recorder().UpdateState(a);
  recorder().UpdateState(b);
  ASSERT_TRUE(recorder().FileStateExistInRecord(b).has_value());
  EXPECT_FALSE(recorder().FileStateExistInRecord(c).has_value());

  // Dropping the first state moves `b` from position 1 to 0. An index that kept the old positions
  // would miss `b` or return another state for it.
  recorder().DropState(a);
  EXPECT_FALSE(recorder().FileStateExistInRecord(a).has_value());
  auto foundB = recorder().FileStateExistInRecord(b);
  ASSERT_TRUE(foundB.has_value()) << "a state after a dropped one";
  EXPECT_EQ(foundB->FilePath, b.FilePath);

  // `b` is already known, so this has to replace its state in place, while `c` joins after the
  // drop and needs an index entry of its own.
  b.OffSet = 7;
  recorder().UpdateState(b);
  recorder().UpdateState(c);
  EXPECT_EQ(recorder().FileStateExistInRecord(b)->OffSet, 7u);
  ASSERT_TRUE(recorder().FileStateExistInRecord(c).has_value());
  EXPECT_EQ(recorder().FileStateExistInRecord(c)->FilePath, c.FilePath);
  // Same identity, other first line: another file.
  mf::FileState otherC = c;
  // An index on identity alone would return the state of `c` here; the fingerprint has to match as
  // well.
  otherC.FingerPrint = "0123456789abcdef0123456789abcdef";
  EXPECT_FALSE(recorder().FileStateExistInRecord(otherC).has_value());
}

// A file's fingerprint is kept while its identity, size and modification time stay as they were,
// without reading the file, and taken again when any of them changes, so a file rewritten or
// replaced under its name is never taken for the one it was.
TEST_F(RecordTest, CachedFingerprintIsKeptWhileTheFileIsUnchangedAndTakenAgainOnAnyChange) {
  // The two texts differ in one letter of the first line, so their sizes are equal while their
  // fingerprints are not. That lets a case change the content without changing the size.
  const std::string before = "first line A\nsecond\n";
  const std::string sameSize = "first line B\nsecond\n";
  const std::string fpBefore = agent::utils::GetFileFingerPrint(dir_.write("ref-a", before));
  const std::string fpAfter = agent::utils::GetFileFingerPrint(dir_.write("ref-b", sameSize));
  ASSERT_NE(fpBefore, fpAfter);
  // One fixed time, set again after each write, since the write would otherwise stamp the current
  // time and hide which property caused the new reading.
  const auto when = system_clock::now() - 1h;

  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string want;
  };
  // The first case wants the old fingerprint although the content has changed, which proves that
  // the file was not read. The other three change one of identity, size and time, with the rest
  // held still, and want the fingerprint of the new content.
  const std::vector<Case> cases = {
      {"content rewritten, size and time as they were: not read again",
       [&](const std::string& p) {
         rewriteInPlace(p, sameSize);
         setModified(p, when);
       },
       fpBefore},
      {"other identity (renamed over), same size and time",
       [&](const std::string& p) {
         const std::string other = dir_.write("other.tmp", sameSize);
         setModified(other, when);
         fs::rename(other, p);
       },
       fpAfter},
      {"same identity and time, other size",
       [&](const std::string& p) {
         rewriteInPlace(p, sameSize + "third\n");
         setModified(p, when);
       },
       agent::utils::GetFileFingerPrint(dir_.write("ref-c", sameSize + "third\n"))},
      {"same identity and size, other time",
       [&](const std::string& p) {
         rewriteInPlace(p, sameSize);
         setModified(p, when + 1s);
       },
       fpAfter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case, so that no entry from the case before can answer.
    mf::FingerprintCache cache;
    const std::string path = dir_.write("app.log", before);
    setModified(path, when);
    auto seen = agent::platform::fileSighting(path);
    ASSERT_TRUE(seen.has_value());
    // Fills the cache with the original file; the call after the change then has an entry to keep
    // or discard.
    EXPECT_EQ(cache.examine(path, *seen).FingerPrint, fpBefore);
    c.change(path);
    // The cache judges by the sighting it is handed, so a new one has to be taken after the
    // change.
    seen = agent::platform::fileSighting(path);
    ASSERT_TRUE(seen.has_value());
    const mf::FileState now = cache.examine(path, *seen);
    EXPECT_EQ(now.FingerPrint, c.want);
    EXPECT_EQ(now.Info.Size, seen->status.size);
    EXPECT_TRUE(mf::IsSame(now.FileStateOS, seen->identity.value_or(mf::StateOS{})));
  }

  // A pass that did not see the file forgets it: the next sighting reads it.
  mf::FingerprintCache cache;
  const std::string path = dir_.write("gone.log", before);
  setModified(path, when);
  auto seen = agent::platform::fileSighting(path);
  ASSERT_TRUE(seen.has_value());
  cache.examine(path, *seen);
  // The first call closes the pass in which the file was examined, so the entry stays. The second
  // closes a pass without it, and the entry is dropped.
  cache.endPass();
  EXPECT_EQ(cache.size(), 1u);
  cache.endPass();
  EXPECT_EQ(cache.size(), 0u);
  rewriteInPlace(path, sameSize);
  setModified(path, when);
  // The old sighting is reused on purpose: identity, size and time are still true for the
  // rewritten file. A surviving entry would answer with `fpBefore`, so `fpAfter` shows that the
  // file was read.
  EXPECT_EQ(cache.examine(path, *seen).FingerPrint, fpAfter);
}

TEST_F(RecordTest, CommitAfterTheRecordWasDeletedHoldsOnlyThatFile) {
  const std::string a = dir_.write("a.log", "a\n");
  const std::string b = dir_.write("b.log", "b\n");
  recorder().InitRecord();
  recorder().UpdateRecord(examine(a), 2, 1);
  fs::remove(recordDir_ + "/record.json");
  // A commit reads the list from the file and puts its one state into it; it does not write out
  // the whole memory. With the file gone it starts from an empty list, so `a` is not brought back.
  recorder().UpdateRecord(examine(b), 2, 1);

  mf::FileStates onDisk = recordOnDisk();
  ASSERT_EQ(onDisk.States.size(), 1u);
  EXPECT_EQ(onDisk.States[0].FilePath, b);
  EXPECT_EQ(recorder().States().States.size(), 2u);  // memory keeps both until the next start
  EXPECT_TRUE(exits_.empty());
}

TEST_F(RecordTest, ConcurrentCommitsLoseNoFile) {
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(dir_.write("f" + std::to_string(i) + ".log", "file " + std::to_string(i)));
  }
  // Besides writing the empty record, this creates the recorder before the threads share it.
  recorder().InitRecord();
  std::vector<std::jthread> threads;
  for (const std::string& p : paths) {
    // `p` is captured by value because the loop variable is gone or changed by the time the thread
    // reads it.
    threads.emplace_back([&, p] {
      mf::FileState s = examine(p);
      // Each commit reads, changes and rewrites the whole file, 100 times over four threads. If
      // two of them read the same old list, the later write would lose the other's state, so the
      // recorder has to let them through one at a time.
      for (std::uint64_t n = 1; n <= 25; ++n) recorder().UpdateRecord(s, n, n);
    });
  }
  // Destroying a `jthread` joins it, so the commits are complete before the record is read.
  threads.clear();
  mf::FileStates onDisk = recordOnDisk();
  ASSERT_EQ(onDisk.States.size(), paths.size());
  for (const mf::FileState& s : onDisk.States) EXPECT_EQ(s.OffSet, 25u) << s.FilePath;
}

// ---- start-up ----

TEST_F(RecordTest, StartUpDropsStatesOfOldAndMissingFiles) {
  const system_clock::time_point now = sys_days{2024y / June / 1} + 12h;
  // Set before the recorder is used, because the ages are measured against this clock; the
  // modification times below are derived from the same fixed moment.
  clock_.setWall(now);
  const auto week = milliseconds(mf::RECORD_STATE_VALID_MS);
  struct File {
    std::string name;
    std::optional<system_clock::time_point> modified;  // none: the file does not exist
    bool kept;
  };
  // The limit itself is included: exactly the valid time is kept and one second more is dropped. A
  // time in the future counts as fresh, so a clock that was set back does not cost a file its
  // state.
  const std::vector<File> files = {
      {"fresh.log", now - 1h, true},
      {"eight-days.log", now - 24h * 8, false},
      {"exactly-seven-days.log", now - week, true},
      {"just-over-seven-days.log", now - week - 1s, false},
      {"future.log", now + 24h, true},
      {"missing.log", std::nullopt, false},
  };
  std::string record = "[";
  int inode = 0;
  for (const File& f : files) {
    const std::string p = dir_.file(f.name);
    if (f.modified) {
      dir_.write(f.name, f.name + "\n");
      setModified(p, *f.modified);
    }
    if (record.size() > 1) record += ",";
    // The entries share one timestamp, so the modification time of the file has to decide, not the
    // time in the record. The identities are made-up numbers, distinct so that no two entries
    // count as one file, and `finished` is false to show that start-up sets it.
    record +=
        entry(p, "\"offset\":3,\"fileStateOs\":{\"idxhi\":0,\"idxlo\":" + std::to_string(++inode) +
                     ",\"vol\":1},\"finger_print\":\"x\",\"finished\":false,"
                     "\"timestamp\":\"2024-05-30T10:00:00Z\",\"line_number\":1");
  }
  writeRecord(record + "]\n");

  LogCapture log(agent::logs::mavroLogger());
  recorder().InitRecord();

  std::vector<std::string> expected;
  for (const File& f : files) {
    if (f.kept) expected.push_back(dir_.file(f.name));
  }
  auto pathsOf = [](const mf::FileStates& states) {
    std::vector<std::string> out;
    for (const auto& s : states.States) out.push_back(s.FilePath);
    return out;
  };
  // Comparing whole lists also checks that the survivors keep the order of the record.
  EXPECT_EQ(pathsOf(recordOnDisk()), expected);
  EXPECT_EQ(pathsOf(recorder().States()), expected);
  for (const auto& s : recorder().States().States) EXPECT_TRUE(s.Finished);
  EXPECT_TRUE(log.anyStartsWith(spdlog::level::warn,
                                "State file [" + dir_.file("missing.log") + "] error: "))
      << log.dump();
  EXPECT_TRUE(log.has(spdlog::level::debug, "Init [3] file states from persisted record."))
      << log.dump();
}

TEST_F(RecordTest, BadRecordFilesAreReadAsEmptyOrAsFarAsTheyAreValid) {
  // The file must exist and be recent, or the start-up cleaning would drop its state and the
  // counts before and after `InitRecord` would differ.
  const std::string live = dir_.write("live.log", "live\n");
  const std::string good =
      "\"offset\":7,\"fileStateOs\":{\"idxhi\":0,\"idxlo\":5,\"vol\":2},"
      "\"finger_print\":\"fp\",\"finished\":false,"
      "\"timestamp\":\"2024-05-30T10:00:00Z\",\"line_number\":3";
  struct Case {
    const char* name;
    std::string content;
    std::size_t states;  // after loading
  };
  // A member of the wrong type or range makes the list empty instead of being replaced by a
  // default. Unknown keys are passed over, absent members take their defaults, and keys match in
  // any letter case.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"blank", " \n", 0},
      {"not JSON", "this is not a record", 0},
      {"cut short", "[" + entry(live, good).substr(0, 40), 0},
      {"an object", entry(live, good), 0},
      {"null", "null\n", 0},
      {"a number in the list", "[1]", 0},
      {"offset of the wrong type", "[" + entry(live, "\"offset\":\"7\"") + "]", 0},
      {"negative offset", "[" + entry(live, "\"offset\":-1") + "]", 0},
      {"timestamp not RFC 3339", "[" + entry(live, "\"timestamp\":\"yesterday\"") + "]", 0},
      {"identity not an object", "[" + entry(live, "\"fileStateOs\":[1,2,3]") + "]", 0},
      {"unknown keys", "[" + entry(live, good + ",\"extra\":{\"a\":[1]},\"more\":true") + "]", 1},
      {"keys in other letter case",
       "[{\"FILEPATH\":" + quoted(live) +
           ",\"Offset\":7,\"FileStateOS\":{\"IdxLo\":5,\"VOL\":2},\"Finger_Print\":\"fp\"}]",
       1},
      {"finished false", "[" + entry(live, good) + "]", 1},
      {"missing members", "[{\"filePath\":" + quoted(live) + "}]", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exits_.clear();
    // Dropped before the new content is written, so that nothing the last case left in memory
    // reaches this one.
    recorder_.reset();
    writeRecord(c.content);
    mf::FileStates loaded = recorder().GetStatesFromRecordFile();
    ASSERT_EQ(loaded.States.size(), c.states);
    for (const auto& s : loaded.States) {
      // Holds for the entry stored with `finished` false too: after a restart nobody is still
      // working on the file.
      EXPECT_TRUE(s.Finished);
      EXPECT_EQ(s.FilePath, live);
    }
    // The entry with missing members has no offset, identity or fingerprint to compare. The one in
    // other letter case leaves out idxhi, which has to read as 0.
    if (c.states == 1 && std::string(c.name) != "missing members") {
      EXPECT_EQ(loaded.States[0].OffSet, 7u);
      EXPECT_EQ(loaded.States[0].FileStateOS, (mf::StateOS{0, 5, 2}));
      EXPECT_EQ(loaded.States[0].FingerPrint, "fp");
    }
    // Start-up goes on with what was read and leaves a valid record behind.
    recorder().InitRecord();
    EXPECT_EQ(recorder().States().States.size(), c.states);
    EXPECT_EQ(recordOnDisk().States.size(), c.states);
    EXPECT_TRUE(exits_.empty());
  }
}

TEST_F(RecordTest, MissingRecordIsCreatedWithItsFolders) {
  // Changed before the first `recorder()` call, which copies the folder into the options.
  recordDir_ = dir_.file("work/dir");
  EXPECT_TRUE(recorder().GetStatesFromRecordFile().States.empty());
  EXPECT_TRUE(fs::is_regular_file(recordDir_ + "/record.json"));
  // Reading creates the missing file but leaves it empty, which a later read takes as no states.
  // The valid empty array comes from `InitRecord`.
  EXPECT_EQ(recordText(), "");
  recorder().InitRecord();
  EXPECT_EQ(recordText(), "[]\n");
  EXPECT_TRUE(exits_.empty());
}

TEST_F(RecordTest, RecordThatCannotBeKeptEndsTheProcessWithStatusOne) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string firstError;  // the start of the first error line
  };
  // In the first case a regular file stands where a parent folder is needed, so the folder cannot
  // be made. In the second the folder exists, but its record name is taken by a folder and cannot
  // be opened as a file.
  const std::vector<Case> cases = {
      {"its folder is a file",
       [&] {
         dir_.write("blocker", "x");
         recordDir_ = dir_.file("blocker/sub");
       },
       "Failed to created record file dir "},
      {"record.json is a folder",
       [&] {
         recordDir_ = dir_.file("folder-case");
         fs::create_directories(recordDir_ + "/record.json");
       },
       "Failed to open file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exits_.clear();
    recorder_.reset();
    // Runs after the reset and before `recorder()`, so the new recorder is built on the folder
    // chosen here.
    c.arrange();
    LogCapture log(agent::logs::mavroLogger());
    recorder().InitRecord();
    // Since the test's exit returns, `InitRecord` runs on and may fail again. The test therefore
    // asks for at least one exit and checks each status, not their number.
    ASSERT_FALSE(exits_.empty());
    for (int status : exits_) EXPECT_EQ(status, 1);
    auto errors = log.at(spdlog::level::err);
    ASSERT_FALSE(errors.empty());
    // `rfind` with position 0 matches only at the start, so this is a prefix test that leaves the
    // system's own error text open.
    EXPECT_EQ(errors[0].rfind(c.firstError, 0), 0u) << errors[0];
    // A commit meets the same wall and exits again, without a crash.
    exits_.clear();
    mf::FileState s;
    s.FilePath = "x";
    recorder().UpdateRecord(s, 1, 1);
    EXPECT_FALSE(exits_.empty());
  }
}

// ---- helpers ----

TEST_F(RecordTest, PathCorrectionLeavesOutFilesGoneSinceTheListing) {
  const std::string path = dir_.write("app.log", "line\n");
  mf::FileStates states{{examine(path)}};
  const std::string gone = dir_.file("gone.log");
  // The vanished path comes first in the listing, so the test also shows that it does not stop the
  // search before the file that still exists.
  mf::FileStates corrected = mf::CorrectStatePaths(states, {gone, path});
  ASSERT_EQ(corrected.States.size(), 1u);
  EXPECT_EQ(corrected.States[0].FilePath, path);

  // A listing that fails (a pattern matching nothing) is skipped as a whole.
  states.States[0].FilePath = "old-name.log";
  corrected = mf::UpdateFileStateFileName(states, {dir_.file("none") + "/*.log"});
  EXPECT_EQ(corrected.States[0].FilePath, "old-name.log");
  // The stored name is wrong by now, so the listed file is recognised by its identity and the
  // state takes over its path.
  corrected = mf::UpdateFileStateFileName(states, {dir_.str() + "/*.log"});
  EXPECT_EQ(fs::path(corrected.States[0].FilePath), fs::path(path));
}

TEST_F(RecordTest, FilterOldLogFileKeepsRecentAndFutureFilesInOrder) {
  const auto now = system_clock::time_point(sys_days{2024y / June / 1});
  const std::string a = dir_.write("a.log", "a");
  const std::string b = dir_.write("b.log", "b");
  const std::string c = dir_.write("c.log", "c");
  const std::string d = dir_.write("d.log", "d");
  // 86400000 ms is 24 hours: `b` at 25 hours is too old, `c` at exactly 24 hours still counts, and
  // `a` lies an hour in the future and is kept.
  setModified(a, now + 1h);
  setModified(b, now - 25h);
  setModified(c, now - 24h);
  setModified(d, now - 1s);
  LogCapture log(agent::logs::mavroLogger());
  const std::string gone = dir_.file("gone.log");
  // The missing file sits in the middle of the list. It is left out with a warning, and the files
  // after it are still judged and returned in the order given.
  EXPECT_EQ(mf::FilterOldLogFile({a, b, gone, c, d}, 86400000, now),
            (std::vector<std::string>{a, c, d}));
  EXPECT_TRUE(log.anyStartsWith(spdlog::level::warn, "Stat file [" + gone + "] error: "))
      << log.dump();
}

}  // namespace
