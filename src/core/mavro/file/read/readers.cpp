#include "core/mavro/file/read/readers.h"

#include <algorithm>
#include <expected>
#include <istream>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/logs/loggers.h"
#include "core/mavro/file/read/line_source.h"
#include "core/utils/text/strings.h"
#include "platform/files.h"

namespace agent::mavro::file {
namespace {

// Bytes kept beyond the budget so that a character cut by the budget can be recognised and
// dropped whole (a UTF-8 character has at most three bytes after its first).
constexpr std::size_t UTF8_TAIL = 3;

std::size_t keepWithTail(std::size_t budget) {
  return budget > std::numeric_limits<std::size_t>::max() - UTF8_TAIL ? budget : budget + UTF8_TAIL;
}

struct OpenFailure {
  bool seek;  // the file opened but could not be positioned
  std::string err;
};

std::expected<std::unique_ptr<std::istream>, OpenFailure> openAt(const std::string& path,
                                                                 std::uint64_t offset) {
  auto in = platform::openForReading(path);
  if (!in) {
    return std::unexpected(
        OpenFailure{false, fmt::format("open {}: {}", path, in.error().message())});
  }
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max()) ||
      !(*in)->seekg(static_cast<std::streamoff>(offset))) {
    return std::unexpected(
        OpenFailure{true, fmt::format("seek {} to offset {} failed", path, offset)});
  }
  return std::move(*in);
}

void logReadError(const std::string& name, std::uint64_t at) {
  logs::mavroLogger().error("Read file error:{}",
                            fmt::format("read {} at offset {} failed", name, at));
}

void logCut(const std::string& name, std::uint64_t at, std::uint64_t length, std::size_t budget) {
  logs::mavroLogger().warn(
      "The log at offset {} of the file [{}] is {} bytes long, over the {} bytes of a read: it is "
      "taken cut to that size and consumed whole.",
      at, name, length, budget);
}

}  // namespace

ReadResult readLinesFrom(std::istream& in, const std::string& name, std::uint64_t offset,
                         std::size_t budget, AtEnd atEnd) {
  ReadResult out{{}, offset, std::nullopt};
  LineSource source(in);
  std::uint64_t total = 0;
  std::string line;
  for (;;) {
    const bool first = out.logs.empty();
    // Only what could still be taken is kept: a line that does not fit ends the read anyway,
    // unless it is the first, which is taken alone and cut.
    std::size_t keep = out.logs.size() >= MAX_RECORDS_PER_READ ? 0
                       : first                                 ? keepWithTail(budget)
                                                               : budget - total;
    line.clear();
    const LineSource::Line got = source.next(line, keep);
    if (got.end == LineSource::End::Error) {
      logReadError(name, out.offset + got.length);
      break;
    }
    const bool last = got.end == LineSource::End::Eof;
    if (last && (!atEnd.takeUnterminated || got.length == 0)) {
      logs::mavroLogger().info("The file is read fully:{}", name);
      break;
    }
    if (out.logs.size() >= MAX_RECORDS_PER_READ) break;
    if (total + got.length > budget) {
      if (!first) break;
      // Left in place, a line longer than the whole budget would stop its file for ever.
      logCut(name, out.offset, got.length, budget);
      out.logs.push_back(utils::SubStr(line, budget));
      out.offset += got.length;
      break;
    }
    total += got.length;
    out.offset += got.length;
    out.logs.push_back(std::move(line));
    if (last) {
      logs::mavroLogger().info("The file is read fully:{}", name);
      break;
    }
  }
  return out;
}

ReadResult readRecordsFrom(std::istream& in, const std::string& name, std::uint64_t offset,
                           std::size_t budget, const RE2& startMark, AtEnd atEnd) {
  ReadResult out{{}, offset, std::nullopt};
  LineSource source(in);
  const std::size_t keep = keepWithTail(budget);
  std::uint64_t pos = offset;  // just after the last complete line read
  std::uint64_t total = 0;
  bool started = false;
  struct {
    std::string text;  // its first `keep` bytes
    std::uint64_t length = 0;
    std::uint64_t start = 0;
  } pending;

  // Takes the pending record; false when the read ends here, with `out.offset` set.
  auto takePending = [&]() {
    out.offset = pending.start;
    if (out.logs.size() >= MAX_RECORDS_PER_READ) return false;
    if (total + pending.length > budget) {
      if (!out.logs.empty()) return false;
      // Left in place, a record longer than the whole budget would stop its file for ever.
      logCut(name, pending.start, pending.length, budget);
      out.logs.push_back(utils::SubStr(pending.text, budget));
      out.offset = pending.start + pending.length;
      return false;
    }
    total += pending.length;
    out.logs.push_back(std::move(pending.text));
    out.offset = pending.start + pending.length;
    return true;
  };

  // One line into the pending record; false when the read ends before it.
  auto add = [&](std::string& text, std::uint64_t length) {
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), startMark)) {
      if (started && !takePending()) return false;
      pending.text = std::move(text);
      pending.length = length;
      pending.start = pos;
      started = true;
    } else if (started) {
      if (pending.text.size() < keep) {
        pending.text.append(text, 0, std::min(text.size(), keep - pending.text.size()));
      }
      pending.length += length;
    } else {
      logs::mavroLogger().error("The log {} cant't match the time pattern or configured regex.",
                                text);
    }
    pos += length;
    return true;
  };

  std::string line;
  for (;;) {
    line.clear();
    const LineSource::Line got = source.next(line, keep);
    if (got.end == LineSource::End::Error) {
      logReadError(name, pos + got.length);
      // The open record may miss lines the failure hid: it is left to the next read rather than
      // consumed untaken.
      out.offset = started ? pending.start : pos;
      return out;
    }
    if (got.end == LineSource::End::Eof) {
      if (atEnd.takeUnterminated && got.length > 0 && !add(line, got.length)) return out;
      logs::mavroLogger().info("The file is read fully:{}.", name);
      if (started && (atEnd.closeRecord || atEnd.takeUnterminated)) {
        takePending();
        return out;
      }
      // A record left open is not consumed: the read ends at its start.
      const std::uint64_t consumed = started ? pending.start : pos;
      if (out.logs.empty() && consumed > offset) {
        // An empty record still carries the offset past skipped lines to the caller, which
        // commits it instead of reading those lines again. A read that consumed nothing returns
        // nothing: there is no position to commit.
        out.logs.emplace_back();
      }
      out.offset = std::max(out.offset, consumed);
      return out;
    }
    if (!add(line, got.length)) return out;
  }
}

ReadResult ReadLogsTextByLine(const std::string& path, std::uint64_t offset, std::size_t budget,
                              AtEnd atEnd) {
  auto in = openAt(path, offset);
  if (!in) {
    if (in.error().seek) {
      logs::mavroLogger().error("Seek file Error:{}.", in.error().err);
    } else {
      logs::mavroLogger().error("Can't open the file:{}, and error is {}.", path, in.error().err);
    }
    return {{}, offset, std::nullopt};
  }
  return readLinesFrom(**in, path, offset, budget, atEnd);
}

ReadResult ReadLogsTextsByRegex(const std::string& path, std::uint64_t offset, std::size_t budget,
                                const std::string& regex, AtEnd atEnd) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 startMark(regex, options);
  if (!startMark.ok()) {
    // The expression comes from configuration: reported, and the file left where it was.
    std::string err = fmt::format("invalid start mark expression {}: {}", regex, startMark.error());
    logs::mavroLogger().error("Compile the regex of the file [{}] failed, error is {}.", path, err);
    return {{}, offset, utils::Error(std::move(err))};
  }
  return ReadLogsTextsByMark(path, offset, budget, startMark, atEnd);
}

ReadResult ReadLogsTextsByMark(const std::string& path, std::uint64_t offset, std::size_t budget,
                               const re2::RE2& startMark, AtEnd atEnd) {
  auto in = openAt(path, offset);
  if (!in) {
    if (in.error().seek) {
      logs::mavroLogger().error("Seek file Error:{}\n", in.error().err);
    } else {
      logs::mavroLogger().error("Can't open the file:{}\n", in.error().err);
    }
    return {{}, offset, std::nullopt};
  }
  return readRecordsFrom(**in, path, offset, budget, startMark, atEnd);
}

}  // namespace agent::mavro::file
