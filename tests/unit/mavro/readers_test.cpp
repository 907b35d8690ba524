// The log file readers: bounded blocks of lines or records from a byte offset.
#include "core/mavro/file/read/readers.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "core/logs/loggers.h"
#include "core/mavro/file/read/line_source.h"
#include "core/utils/text/timepattern.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using agent::mavro::file::LineSource;
using agent::mavro::file::ReadLogsTextByLine;
using agent::mavro::file::ReadLogsTextsByRegex;
using agent::mavro::file::ReadResult;
using Lines = std::vector<std::string>;

namespace {

constexpr std::size_t BUDGET = 5242880;  // what the extractor passes
constexpr std::size_t MIB = 1024 * 1024;
const std::string MARK = "^M";  // the start mark of the record reader in these tests

enum class Mode { Line, Record };

const char* modeName(Mode m) {
  return m == Mode::Line ? "line reader" : "record reader";
}

// Leaves the end-of-file choice at its default in both readers: the last record counts as
// complete, but a piece without its line feed waits.
ReadResult readWith(Mode m, const std::string& path, std::uint64_t offset, std::size_t budget) {
  return m == Mode::Line ? ReadLogsTextByLine(path, offset, budget)
                         : ReadLogsTextsByRegex(path, offset, budget, MARK);
}

// When nothing was skipped or cut, the joined parts are exactly the bytes consumed, so their
// length can be checked against the offset.
std::string join(const Lines& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// Gives each test a folder of its own and a capture of the log. Writing again under the same name
// replaces the file, which is how tests let a file grow or move on to the next case.
class Readers : public ::testing::Test {
 protected:
  std::string write(const std::string& text, const std::string& name = "app.log") {
    std::string path = dir.file(name);
    testsupport::writeText(path, text);
    return path;
  }

  testsupport::TempDir dir{"readers"};
  testsupport::LogCapture logs{agent::logs::mavroLogger()};
};

// ---- the line reader ----

TEST_F(Readers, LineReaderCases) {
  // The budget counts bytes with line feeds included, and newOffset is where the next read would
  // begin.
  struct Case {
    const char* what;
    std::string content;
    std::uint64_t offset;
    std::size_t budget;
    Lines lines;
    std::uint64_t newOffset;
  };
  // The length is given because the text holds a NUL, at which construction from a plain C string
  // would stop.
  const std::string binary("x\0y\xff\xfe\n", 6);
  // In the case with a budget of 5, "aa\n" takes 3 bytes and leaves 2, too few for "bb\n", so that
  // line is left whole for the next read and the offset is 3. An offset beyond the end of the file
  // is returned unchanged and is not reset to zero.
  const std::vector<Case> cases = {
      {"CRLF keeps its CR", "a\r\nb\n", 0, BUDGET, {"a\r\n", "b\n"}, 5},
      {"NUL and invalid UTF-8 pass through", binary + "z\n", 0, BUDGET, {binary, "z\n"}, 8},
      {"starts at the offset", "aa\nbb\n", 3, BUDGET, {"bb\n"}, 6},
      {"blank lines are lines", "\n\nx\n", 0, BUDGET, {"\n", "\n", "x\n"}, 4},
      {"budget met exactly", "aa\nbb\n", 0, 6, {"aa\n", "bb\n"}, 6},
      {"line over the rest of the budget", "aa\nbb\n", 0, 5, {"aa\n"}, 3},
      {"empty file", "", 0, BUDGET, {}, 0},
      {"file shorter than the offset", "aa\n", 10, BUDGET, {}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = write(c.content);
    ReadResult r = ReadLogsTextByLine(path, c.offset, c.budget);
    EXPECT_EQ(r.logs, c.lines);
    EXPECT_EQ(r.offset, c.newOffset);
    EXPECT_FALSE(r.err.has_value());
  }
  EXPECT_TRUE(logs.has(spdlog::level::info, "The file is read fully:" + dir.file("app.log")));
}

// ---- both readers ----

TEST_F(Readers, PartialLastLineIsNeitherReturnedNorConsumedUntilItsLineFeedArrives) {
  for (Mode m : {Mode::Line, Mode::Record}) {
    SCOPED_TRACE(modeName(m));
    std::string path = write("M a\nM b\nM c");
    // "M a\n" and "M b\n" are four bytes each, so the offset stops at 8, at the start of the
    // unfinished "M c". The record reader hands out "M b" although no further whole start line
    // follows it, because by default the last record counts as complete.
    ReadResult first = readWith(m, path, 0, BUDGET);
    EXPECT_EQ(first.logs, (Lines{"M a\n", "M b\n"}));
    EXPECT_EQ(first.offset, 8u);

    write("M a\nM b\nM c\n");
    ReadResult second = readWith(m, path, first.offset, BUDGET);
    EXPECT_EQ(second.logs, Lines{"M c\n"});
    EXPECT_EQ(second.offset, 12u);
  }
}

// Reads from 0 until the whole file is consumed; each read's record count in order.
std::vector<std::size_t> readToEnd(Mode m, const std::string& path, std::size_t budget,
                                   std::uint64_t size, std::string& collected) {
  std::vector<std::size_t> counts;
  std::uint64_t offset = 0;
  // The limit of ten reads ends the loop if a read makes no progress; the counts then differ from
  // the expected ones and the test fails instead of hanging.
  while (offset < size && counts.size() < 10) {
    ReadResult r = readWith(m, path, offset, budget);
    std::uint64_t taken = join(r.logs).size();
    // This equality holds only for content without skipped lines and without records over the
    // budget, since both move the offset by more, or by other bytes, than are returned.
    EXPECT_EQ(r.offset, offset + taken) << "the offset must follow exactly what was returned";
    EXPECT_LE(taken, budget);
    counts.push_back(r.logs.size());
    collected += join(r.logs);
    offset = r.offset;
  }
  return counts;
}

TEST_F(Readers, ReadsStopAtTheBudgetAndAtFiveThousandRecords) {
  struct Case {
    Mode mode;
    std::size_t count;  // records of the file, one line each
    std::size_t size;   // bytes of each, line feed included
    std::size_t budget;
    std::vector<std::size_t> perRead;
  };
  // Whichever limit is met first ends the read. With 2000-byte records, 5242880 / 2000 = 2621.44,
  // so 2621 fit and 379 remain. With 8-byte records the whole file is only 48000 bytes, and the
  // count of 5000 ends the read instead.
  const std::vector<Case> cases = {
      {Mode::Line, 3000, 2000, BUDGET, {2621, 379}},
      {Mode::Record, 3000, 2000, BUDGET, {2621, 379}},
      {Mode::Line, 6000, 8, BUDGET, {5000, 1000}},
      {Mode::Record, 6000, 8, BUDGET, {5000, 1000}},
      // The last record meets the end of the file: the limits still hold for it.
      {Mode::Line, 5001, 8, BUDGET, {5000, 1}},
      {Mode::Record, 5001, 8, BUDGET, {5000, 1}},
      {Mode::Line, 3, 100, 250, {2, 1}},
      {Mode::Record, 3, 100, 250, {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << modeName(c.mode) << ", " << c.count << " x " << c.size
                                      << " bytes, budget " << c.budget);
    std::string content;
    for (std::size_t i = 0; i < c.count; ++i) {
      std::string n = std::to_string(i);
      // The mark, the number, the dots and the line feed add up to exactly c.size bytes. The size
      // must be at least the digits plus two, or the unsigned subtraction would wrap; 8 bytes
      // leave two dots for a four-digit number.
      content += "M" + n + std::string(c.size - 2 - n.size(), '.') + "\n";
    }
    std::string path = write(content);
    std::string collected;
    EXPECT_EQ(readToEnd(c.mode, path, c.budget, content.size(), collected), c.perRead);
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of text.
    EXPECT_TRUE(collected == content) << "every record once, in order";
  }
}

// A line or record longer than the whole budget is taken alone, cut, and skipped whole, so the
// file goes on; the reader never holds it whole (the cut copy is the budget's size).
TEST_F(Readers, ContentLongerThanTheBudgetIsTakenAloneCutAndConsumed) {
  // One letter, 6 MiB and a line feed make 6291458 bytes, which is 1048578 more than the budget.
  const std::string huge = "M" + std::string(6 * MIB, 'a') + "\n";
  for (Mode m : {Mode::Line, Mode::Record}) {
    SCOPED_TRACE(modeName(m));
    logs.clear();
    // In the record reader the long record also has a continuation line.
    const std::string tail = m == Mode::Record ? " more\n" : "";
    std::string path = write("M head\n" + huge + tail + "M next\n");

    // The long record is not cut to fill the rest of this budget: since a record has already been
    // taken, the read stops in front of it, at byte 7.
    ReadResult first = readWith(m, path, 0, BUDGET);
    EXPECT_EQ(first.logs, Lines{"M head\n"});
    ASSERT_EQ(first.offset, 7u);

    // Now the long record comes first, so it is taken up to the budget. The offset still passes
    // all of it: 7 + 6291458 = 6291465 for the line reader, and 6 more for the record reader,
    // whose continuation line must not be left behind as a line without a mark.
    ReadResult second = readWith(m, path, first.offset, BUDGET);
    ASSERT_EQ(second.logs.size(), 1u);
    EXPECT_EQ(second.logs[0].size(), BUDGET);
    EXPECT_TRUE(second.logs[0] == huge.substr(0, BUDGET));
    EXPECT_EQ(second.offset, 7 + huge.size() + tail.size());
    EXPECT_TRUE(logs.contains("offset 7 of the file [" + path + "]")) << logs.dump();
    // One warning for the whole record, even when it consists of two lines.
    EXPECT_EQ(logs.at(spdlog::level::warn).size(), 1u);

    ReadResult third = readWith(m, path, second.offset, BUDGET);
    EXPECT_EQ(third.logs, Lines{"M next\n"});
  }
}

TEST_F(Readers, CutKeepsWholeUtf8Characters) {
  struct Case {
    const char* what;
    std::string line;  // read with a budget of 10
    std::string kept;
  };
  // The cut moves back only when it would split a valid character: the two-byte one starts at byte
  // 9 and would end at 11, so 9 bytes are kept; starting at byte 8 it ends at exactly 10 and
  // stays. An invalid byte has nothing to be kept together with, so ff is kept and fe is dropped.
  const std::vector<Case> cases = {
      {"plain bytes", "abcdefghijkl\n", "abcdefghij"},
      {"two-byte character across the cut", "abcdefghi\xc3\xa9z\n", "abcdefghi"},
      {"four-byte character across the cut", "abcdefgh\xf0\x9f\x98\x80z\n", "abcdefgh"},
      {"character ending at the cut", "abcdefgh\xc3\xa9z\n", "abcdefgh\xc3\xa9"},
      {"invalid byte counts as one", "abcdefghi\xff\xfez\n", "abcdefghi\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = write(c.line + "next\n");
    ReadResult r = ReadLogsTextByLine(path, 0, 10);
    EXPECT_EQ(r.logs, Lines{c.kept});
    // However much was cut, the whole line is consumed with its line feed, so the next read starts
    // at "next".
    EXPECT_EQ(r.offset, c.line.size());
  }
}

TEST_F(Readers, MissingFileGivesNothingAndKeepsTheOffset) {
  // The folder does not exist either, so the open itself fails. An unchanged offset lets the
  // caller try the same place again later.
  const std::string path = dir.file("gone/app.log");
  ReadResult byLine = ReadLogsTextByLine(path, 42, BUDGET);
  EXPECT_TRUE(byLine.logs.empty());
  EXPECT_EQ(byLine.offset, 42u);
  EXPECT_TRUE(logs.anyStartsWith(
      spdlog::level::err, "Can't open the file:" + path + ", and error is open " + path + ": "))
      << logs.dump();

  ReadResult byRecord = ReadLogsTextsByRegex(path, 42, BUDGET, MARK);
  EXPECT_TRUE(byRecord.logs.empty());
  EXPECT_EQ(byRecord.offset, 42u);
  // A file that cannot be opened is only logged; err is left unset, unlike for a start mark that
  // does not compile.
  EXPECT_FALSE(byRecord.err.has_value());
  EXPECT_TRUE(logs.anyStartsWith(spdlog::level::err, "Can't open the file:open " + path + ": "));
}

// ---- the record reader ----

TEST_F(Readers, RecordsOfATimePatternKeepTheirContinuationLines) {
  std::string path = write(
      "2017-11-06 13:05:09 first\n"
      "    at continuation\n"
      "2017-11-06 13:05:10 second\n");
  // GetReg turns the time pattern into the regular expression that serves as start mark. The
  // indented line does not match it and so joins the record before it. The offset is the sum of
  // the three lines, 26 + 20 + 27 = 73.
  ReadResult r = ReadLogsTextsByRegex(path, 0, BUDGET, agent::utils::GetReg("YYYY-MM-DD hh:mm:ss"));
  EXPECT_EQ(r.logs, (Lines{"2017-11-06 13:05:09 first\n    at continuation\n",
                           "2017-11-06 13:05:10 second\n"}));
  EXPECT_EQ(r.offset, 73u);
  EXPECT_TRUE(logs.has(spdlog::level::info, "The file is read fully:" + path + "."));
}

TEST_F(Readers, RecordReaderCases) {
  struct Case {
    const char* what;
    std::string content;
    std::string mark;
    std::uint64_t offset;
    Lines records;
    std::uint64_t newOffset;
    std::size_t skipped;  // lines logged as matching no start mark
  };
  const std::string binary("M \0\xff\n \xfe\n", 8);
  // In the first case the skipped lines are 11 bytes each and the record 13, so the offset is 35
  // although only the record is returned. With an offset at or beyond the end, or with no whole
  // line, nothing is consumed and the list is empty, which differs from a list holding one empty
  // record.
  const std::vector<Case> cases = {
      {"lines before the first mark are skipped and consumed",
       "orphan one\norphan two\nM rec\n  cont\n",
       MARK,
       0,
       {"M rec\n  cont\n"},
       35,
       2},
      // The empty record carries the offset past the skipped lines to the caller; a read that
      // consumed nothing has nothing to commit and returns no record.
      {"only unmarked lines", "x\ny\n", MARK, 0, {""}, 4, 2},
      {"nothing new", "M a\n", MARK, 4, {}, 4, 0},
      {"file shorter than the offset", "M a\n", MARK, 10, {}, 10, 0},
      {"no whole line yet", "M a", MARK, 0, {}, 0, 0},
      {"a match anywhere in the line is a mark", "a M\nb\n", "M", 0, {"a M\nb\n"}, 6, 0},
      {"NUL and invalid UTF-8 pass through", binary, MARK, 0, {binary}, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The messages are counted per case, so those of the case before must be gone.
    logs.clear();
    std::string path = write(c.content);
    ReadResult r = ReadLogsTextsByRegex(path, c.offset, BUDGET, c.mark);
    EXPECT_EQ(r.logs, c.records);
    EXPECT_EQ(r.offset, c.newOffset);
    EXPECT_FALSE(r.err.has_value());
    EXPECT_EQ(logs.count("cant't match the time pattern or configured regex."), c.skipped);
    if (c.skipped > 0) {
      // In the cases that skip lines the first line is one of them, and it is logged with its line
      // feed, hence the + 1.
      const std::string firstLine = c.content.substr(0, c.content.find('\n') + 1);
      EXPECT_TRUE(logs.has(spdlog::level::err, "The log " + firstLine +
                                                   " cant't match the time pattern or configured "
                                                   "regex."))
          << logs.dump();
    }
  }
}

TEST_F(Readers, RecordsSpanningManyBuffersComeBackWhole) {
  // Records and lines of varied sizes, some lines longer than the read buffer, so record and
  // line ends fall at every kind of place relative to the buffer's edges.
  Lines records;
  Lines lines;
  for (int i = 0; i < 60; ++i) {
    std::string rec;
    // Record i has i % 4 + 1 lines, and only the first begins with M, so the others must be joined
    // to it as continuations. The factors spread the line lengths between 0 and 8999 filler bytes,
    // the same way in every run.
    for (int l = 0; l <= i % 4; ++l) {
      std::string line = (l == 0 ? "M" : " ") + std::to_string(i) +
                         std::string(static_cast<std::size_t>((i * 911 + l * 577) % 9000), 'x') +
                         "\n";
      lines.push_back(line);
      rec += line;
    }
    records.push_back(rec);
  }
  std::string path = write(join(records));

  // A single read is enough: the 150 lines hold well under 1.5 MB, so neither the budget nor the
  // limit of 5000 is reached.
  ReadResult byRecord = ReadLogsTextsByRegex(path, 0, BUDGET, MARK);
  EXPECT_TRUE(byRecord.logs == records);
  EXPECT_EQ(byRecord.offset, join(records).size());

  ReadResult byLine = ReadLogsTextByLine(path, 0, BUDGET);
  EXPECT_TRUE(byLine.logs == lines);
}

// What is still open at the end of a file: the caller says whether its last record is whole and
// whether a last piece without a line feed will ever be finished.
TEST_F(Readers, TheEndOfTheFileIsTakenAsTheCallerSays) {
  using agent::mavro::file::AtEnd;
  // The settings in order of how much they take: `open` holds back the last record, since more
  // lines may follow; `closed` takes it but leaves a piece without a line feed; `finished` takes
  // that piece too, for a file that will not grow.
  const AtEnd open{.closeRecord = false, .takeUnterminated = false};
  const AtEnd closed{.closeRecord = true, .takeUnterminated = false};
  const AtEnd finished{.closeRecord = true, .takeUnterminated = true};
  struct Case {
    const char* what;
    Mode mode;
    std::string content;
    std::uint64_t offset;
    AtEnd atEnd;
    Lines logs;
    std::uint64_t newOffset;
  };
  // With "M a\n  at 1\nM b\n  at 2\n" and `open`, the start line of "M b" proves the first record
  // complete, so 11 bytes are consumed and "M b" is read again next time. A final piece taken
  // under `finished` is judged like a line: it starts a record if it matches the mark and
  // otherwise joins the last one.
  const std::vector<Case> cases = {
      {"open: the last record waits for its next start line",
       Mode::Record,
       "M a\n  at 1\nM b\n  at 2\n",
       0,
       open,
       {"M a\n  at 1\n"},
       11},
      {"open: a lone record is not consumed", Mode::Record, "M a\n  at 1\n", 0, open, {}, 0},
      {"open: skipped lines before it are still consumed",
       Mode::Record,
       "x\nM a\n",
       0,
       open,
       {""},
       2},
      {"closed: the last record is taken",
       Mode::Record,
       "M a\n  at 1\n",
       0,
       closed,
       {"M a\n  at 1\n"},
       11},
      {"closed: an unterminated piece still waits",
       Mode::Record,
       "M a\n  at",
       0,
       closed,
       {"M a\n"},
       4},
      {"finished: the piece joins the last record",
       Mode::Record,
       "M a\n  at",
       0,
       finished,
       {"M a\n  at"},
       8},
      {"finished: the piece starts a record of its own",
       Mode::Record,
       "M a\nM b",
       0,
       finished,
       {"M a\n", "M b"},
       7},
      {"finished: nothing after the last line feed",
       Mode::Record,
       "M a\n",
       0,
       finished,
       {"M a\n"},
       4},
      {"line reader: the piece waits", Mode::Line, "a\nb", 0, closed, {"a\n"}, 2},
      {"line reader: the piece is a line", Mode::Line, "a\nb", 0, finished, {"a\n", "b"}, 3},
      {"line reader: only the piece", Mode::Line, "a\nb", 2, finished, {"b"}, 3},
      {"line reader: nothing left", Mode::Line, "a\n", 2, finished, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = write(c.content);
    ReadResult r = c.mode == Mode::Line
                       ? ReadLogsTextByLine(path, c.offset, BUDGET, c.atEnd)
                       : ReadLogsTextsByRegex(path, c.offset, BUDGET, MARK, c.atEnd);
    EXPECT_EQ(r.logs, c.logs);
    EXPECT_EQ(r.offset, c.newOffset);
  }
}

TEST_F(Readers, StartMarkThatDoesNotCompileReadsNothing) {
  std::string path = write("M a\nM b\n");
  // The file is readable and has a record at offset 4, so only the pattern can be the reason that
  // nothing is read. The failure is returned in err, with the pattern in its message, as well as
  // logged once.
  for (const char* bad : {"(", "[z-a]", "x{2,1}"}) {
    SCOPED_TRACE(bad);
    logs.clear();
    ReadResult r = ReadLogsTextsByRegex(path, 4, BUDGET, bad);
    EXPECT_TRUE(r.logs.empty());
    EXPECT_EQ(r.offset, 4u);
    ASSERT_TRUE(r.err.has_value());
    EXPECT_NE(r.err->message().find(bad), std::string::npos) << r.err->message();
    EXPECT_EQ(logs.at(spdlog::level::err).size(), 1u) << logs.dump();
  }
}

// ---- read errors and bounded memory, on streams ----

// Serves `data` and then fails: the stream's next read sets badbit, as a disk error would.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::string data) : data_(std::move(data)) {}

 protected:
  // Bulk reads of an istream arrive here. The throw comes only once all data has been handed out,
  // on a call of its own; the istream catches the exception and sets badbit, so the reader sees a
  // failed stream and not an exception.
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    if (at_ == data_.size()) throw std::runtime_error("device error");
    std::size_t got = std::min(data_.size() - at_, static_cast<std::size_t>(n));
    data_.copy(s, got, at_);
    at_ += got;
    return static_cast<std::streamsize>(got);
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

TEST_F(Readers, ReadErrorReturnsWhatWasTakenAndLeavesTheOpenRecord) {
  // Exactly two buffers, so the failure comes on a read of its own, inside an unfinished line.
  std::string content = "M one\nM two\n  cont\n";
  content += std::string(2 * LineSource::BUFFER_SIZE - content.size(), 'x');

  FailingBuf forLines(content);
  std::istream linesIn(&forLines);
  // The 100 is the file offset at which the stream begins, not a distance to skip: the first line
  // is still returned, and the 6 + 6 + 7 bytes of whole lines give 119. The unfinished line of x's
  // is not consumed.
  ReadResult byLine = agent::mavro::file::readLinesFrom(linesIn, "app.log", 100, BUDGET);
  EXPECT_EQ(byLine.logs, (Lines{"M one\n", "M two\n", "  cont\n"}));
  EXPECT_EQ(byLine.offset, 119u);
  EXPECT_TRUE(logs.anyStartsWith(spdlog::level::err, "Read file error:")) << logs.dump();

  logs.clear();
  FailingBuf forRecords(content);
  std::istream recordsIn(&forRecords);
  RE2 mark(MARK);
  ReadResult byRecord =
      agent::mavro::file::readRecordsFrom(recordsIn, "app.log", 100, BUDGET, mark);
  // "M two" and its continuation were read completely, but the failure came before anything showed
  // that the record was finished, so the offset stays behind "M one\n", at 100 + 6.
  EXPECT_EQ(byRecord.logs, Lines{"M one\n"});
  EXPECT_EQ(byRecord.offset, 106u) << "the open record is read again, not lost";
  EXPECT_TRUE(logs.anyStartsWith(spdlog::level::err, "Read file error:")) << logs.dump();
}

TEST(LineSource, KeepsOnlyWhatItIsAskedToWhateverTheLineLength) {
  std::istringstream in(std::string(6 * MIB, 'a') + "\nrest\n");
  LineSource source(in);
  std::string kept;
  // At most 1000 bytes of the line are kept, yet the length reported is that of the whole line
  // with its line feed, which is what lets a reader move its offset past content it did not keep.
  LineSource::Line got = source.next(kept, 1000);
  EXPECT_EQ(got.end, LineSource::End::Line);
  EXPECT_EQ(got.length, 6 * MIB + 1);
  EXPECT_EQ(kept.size(), 1000u);
  // A small capacity shows that the long line did not pass through the string and get cut
  // afterwards.
  EXPECT_LT(kept.capacity(), 64 * 1024u) << "the string grew with the line";
  EXPECT_LT(sizeof(LineSource), 2 * LineSource::BUFFER_SIZE) << "one fixed buffer";

  // Emptied first, so that what it holds next comes from the second line alone. That line must
  // start right after the first one's line feed, although most of the first was dropped.
  kept.clear();
  got = source.next(kept, 1000);
  EXPECT_EQ(got.end, LineSource::End::Line);
  EXPECT_EQ(kept, "rest\n");
  EXPECT_EQ(source.next(kept, 1000).end, LineSource::End::Eof);
}

}  // namespace
