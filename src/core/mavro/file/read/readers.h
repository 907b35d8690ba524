#pragma once
// The log file readers: a bounded block of a file from a byte offset, as single lines or as
// multi-line records that each begin at a line where a start mark matches. They return what they
// took and the offset just after what they consumed; the caller commits that offset later.
//
// Both read through a 4096-byte buffer and stop before the records taken would exceed the
// caller's byte budget (the sum of their lengths) or number more than MAX_RECORDS_PER_READ. A
// line ends at and includes its line feed ("\r\n" keeps its "\r"); a final piece without a line
// feed is neither returned nor consumed unless the caller says the file is finished (AtEnd).
// Bytes pass through as they are (NUL, invalid UTF-8).
//
// A line or record longer than the whole budget is returned alone, cut to the longest prefix of
// whole UTF-8 characters that fits the budget, and consumed whole (a warning names the file and
// offset); memory stays bounded by the budget while it is read past.
//
// All messages go to mavroLogger. Files that cannot be opened or positioned are logged and give
// no records with the offset unchanged; the caller tries again later.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "core/utils/text/errors.h"

namespace re2 {
class RE2;
}

namespace agent::mavro::file {

constexpr std::size_t MAX_RECORDS_PER_READ = 5000;

// What a read does with what is still open at the end of the file. Whether a file is still being
// written is the caller's knowledge (its age, whether a newer file took over), not a reader's.
struct AtEnd {
  // The last record is whole and is taken. Otherwise it stays open: the read ends before it, and
  // a later read takes it once its next start line arrives or the caller closes it, so
  // continuation lines flushed one by one join their record.
  bool closeRecord = true;
  // A final piece without a line feed is a line (of a file nobody will finish); it is taken and
  // consumed. Otherwise it waits for its line feed.
  bool takeUnterminated = false;
};

struct ReadResult {
  std::vector<std::string> logs;    // in file order
  std::uint64_t offset = 0;         // just after the last byte consumed
  std::optional<utils::Error> err;  // set: nothing was read (a start mark that does not compile)
};

// Single lines of `path` from `offset`.
ReadResult ReadLogsTextByLine(const std::string& path, std::uint64_t offset, std::size_t budget,
                              AtEnd atEnd = {});

// Records of `path` from `offset`: a line in which `regex` (RE2 syntax) matches anywhere starts
// a record; the lines after it without a match belong to it. Lines before the first start mark
// are logged and consumed. At the end of the file the last record is taken or left open as
// `atEnd` says; a read that took no record but skipped lines returns one empty record together
// with the offset past them, and a read that consumed nothing returns no record. An
// expression that does not compile is logged and returned in `err`, with no records and the
// offset unchanged.
ReadResult ReadLogsTextsByRegex(const std::string& path, std::uint64_t offset, std::size_t budget,
                                const std::string& regex, AtEnd atEnd = {});
// The same with a start mark compiled once by the caller (a topic's, for every tick).
ReadResult ReadLogsTextsByMark(const std::string& path, std::uint64_t offset, std::size_t budget,
                               const re2::RE2& startMark, AtEnd atEnd = {});

// The same work on a stream already positioned at `offset`; `name` is the file's name in
// messages. A stream that fails mid-way is a read error: it is logged and what was taken before
// it is returned; a record still open at that point is left, with its lines, to the next read.
ReadResult readLinesFrom(std::istream& in, const std::string& name, std::uint64_t offset,
                         std::size_t budget, AtEnd atEnd = {});
ReadResult readRecordsFrom(std::istream& in, const std::string& name, std::uint64_t offset,
                           std::size_t budget, const re2::RE2& startMark, AtEnd atEnd = {});

}  // namespace agent::mavro::file
