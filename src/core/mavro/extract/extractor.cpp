#include "core/mavro/extract/extractor.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "core/logs/loggers.h"
#include "core/mavro/errs/errors.h"
#include "core/mavro/file/folder_index.h"
#include "core/mavro/file/read/readers.h"
#include "core/mavro/oslog/log_collector.h"
#include "core/utils/files/files.h"
#include "core/utils/files/glob.h"
#include "core/utils/net/netinfo.h"
#include "core/utils/text/json_writer.h"
#include "core/utils/text/strings.h"
#include "core/utils/text/timepattern.h"
#include "platform/build_info.h"
#include "platform/file_identity.h"

namespace agent::mavro::extract {
namespace {

using std::chrono::milliseconds;

// Syslog's day of month is padded with a blank ("Jan  5"), which the fifth byte shows.
constexpr std::string_view SYSLOG_PADDED_PATTERN = "MMM  D hh:mm:ss";
constexpr std::string_view SYSLOG_PATTERN = "MMM DD hh:mm:ss";

std::uint64_t toMs(TimePoint t) {
  const auto ms = std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The expression, or why it does not compile. RE2's own logging is off: the caller reports.
utils::Result<std::shared_ptr<const re2::RE2>> compile(const std::string& expr) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, options);
  if (!re->ok())
    return utils::fail(fmt::format("expression {} does not compile: {}", expr, re->error()));
  return re;
}

const RE2& syslogExpr(bool padded) {
  // Fixed patterns: compiled once for the process.
  static const RE2 paddedRe(utils::GetReg(SYSLOG_PADDED_PATTERN));
  static const RE2 plainRe(utils::GetReg(SYSLOG_PATTERN));
  return padded ? paddedRe : plainRe;
}

std::shared_ptr<const CompiledPatterns> compilePatterns(const Extractor& e) {
  auto out = std::make_shared<CompiledPatterns>();
  if (e.isOsLog && platform::IsWindowsOs()) return out;  // read from the event log, not as files
  // Operating-system topics read as files use the syslog patterns instead of their own.
  if (!e.systemTime() && !e.isOsLog) {
    auto re = compile(utils::GetReg(e.timeExtractPattern));
    if (re) {
      out->timeExpr = std::move(*re);
    } else {
      out->error = "time " + re.error().message();
    }
  }
  if (!e.singleLineLog && !out->error) {
    std::optional<std::string> mark;
    if (!e.multiLineLogMarkTimePattern.empty()) {
      mark = utils::GetReg(e.multiLineLogMarkTimePattern);
    } else if (!e.multiLineLogMarkRegex.empty()) {
      mark = e.multiLineLogMarkRegex;
    }
    if (mark) {
      auto re = compile(*mark);
      if (re) {
        out->startMark = std::move(*re);
      } else {
        out->error = "start mark " + re.error().message();
      }
    }
  }
  return out;
}

// The matching files of `path`; an empty or failed listing is reported on every call, since the
// operator may create the files at any time.
utils::FileListing listFiles(const std::string& path, const ExtractorOptions& opts,
                             utils::ScanCache& scan) {
  auto listing = utils::GetAllFilesFromDirectoryPath(path, scan);
  if (listing.err || listing.files.empty()) {
    logs::mavroLogger().debug("There is no files under the extractor path: {}.", path);
    if (opts.errors != nullptr) opts.errors->PushError(errs::NO_FILES_FOUNT);
  }
  return listing;
}

std::vector<std::string> listFiles(const std::string& path, const ExtractorOptions& opts) {
  utils::ScanCache once;
  return listFiles(path, opts, once).files;
}

bool isSeparator(char c) {
  return c == '/' || c == static_cast<char>(std::filesystem::path::preferred_separator);
}

// Whether `path` begins with the part of `pattern` before its first wildcard, either separator
// standing for the other: a cheap test that rules out most paths before matchPath.
bool mayMatch(std::string_view pattern, std::string_view path) {
  const std::size_t wild = std::min(pattern.find_first_of("*?["), pattern.size());
  if (path.size() < wild) return false;
  for (std::size_t i = 0; i < wild; ++i) {
    if (pattern[i] != path[i] && !(isSeparator(pattern[i]) && isSeparator(path[i]))) return false;
  }
  return true;
}

std::uint64_t digestNames(const std::vector<std::string>& names) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (const std::string& n : names) {
    for (unsigned char c : n) h = (h ^ c) * 1099511628211ULL;
    h = (h ^ 0xFFu) * 1099511628211ULL;  // ends each name, so names cannot run together
  }
  return h;
}

// The listing's indexes oldest first, to the nanosecond, equal times in listing order; the last
// order of the topic when neither the names nor the times changed since.
const std::vector<std::uint32_t>& sortByTime(const utils::FileListing& listing, SortMemo& memo) {
  const std::uint64_t digest = digestNames(listing.files);
  bool same = digest == memo.namesDigest && memo.mtimes.size() == listing.files.size() &&
              memo.order.size() == listing.files.size();
  memo.mtimes.resize(listing.files.size());
  for (std::size_t i = 0; i < listing.sightings.size(); ++i) {
    const std::int64_t t = listing.sightings[i].status.mtimeNs;
    if (memo.mtimes[i] != t) same = false;
    memo.mtimes[i] = t;
  }
  memo.namesDigest = digest;
  if (same) return memo.order;
  memo.order.resize(listing.files.size());
  for (std::size_t i = 0; i < memo.order.size(); ++i) memo.order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(memo.order.begin(), memo.order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return memo.mtimes[a] < memo.mtimes[b];
  });
  return memo.order;
}

struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
};

std::optional<Match> search(const RE2* re, std::string_view text) {
  if (re == nullptr) return std::nullopt;
  re2::StringPiece m;
  if (!re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m,
                 1)) {
    return std::nullopt;
  }
  const auto start = static_cast<std::size_t>(m.data() - text.data());
  return Match{start, start + m.size()};
}

// Holds a record to the size limit as it goes on the wire, where each byte that is not UTF-8
// becomes U+FFFD (three bytes): such bytes are replaced before the cut, so a replacement cannot
// push a record past the limit. A record short enough that no replacement could is left as it is
// (the wire writer replaces its bytes the same way).
void fitMessage(std::string& record) {
  if (record.size() <= event::MAX_MESSAGE_BYTES / 3) return;
  if (auto replaced = utils::json::replaceInvalidUtf8(record)) record = std::move(*replaced);
  if (record.size() > event::MAX_MESSAGE_BYTES) {
    record = utils::SubStr(record, event::MAX_MESSAGE_BYTES);
  }
}

// Back to finished at its recorded position, so a later tick reads the same content again.
void release(const ExtractorOptions& opts, const file::FileState& state) {
  file::FileState released = state;
  released.Finished = true;
  opts.recorder->UpdateState(released);
}

void logStatError(const std::string& path, const utils::Error& err) {
  logs::mavroLogger().warn("Stat file [{}] error: {}", path, err.message());
}

// A file shorter than its committed position was cut in place (copytruncate) or is a new file
// that took an old one's identity: what it holds now was never read, so it is read from its start.
// Without this the position would wait until the file outgrew it, and then read from mid-way.
void restartShrunkFile(const ExtractorOptions& opts, file::FileState& old,
                       const file::FileState& now) {
  logs::mavroLogger().info(
      "The file [{}] is shorter ({} bytes) than its committed offset {}: it is collected again "
      "from its start.",
      now.FilePath, now.Info.Size, old.OffSet);
  old.OffSet = 0;
  old.LineNumber = 0;
  opts.recorder->UpdateRecord(now, 0, 0);
}

// How a read treats the end of the file `state` was taken from (see Extractor::read). The
// modification time is the file's own record of its last change, so no state is kept between
// ticks. A wall clock stepped back delays the end; one stepped forward may close a record early.
file::AtEnd atEndOf(const ExtractorOptions& opts, const file::FileState& state, bool newest) {
  const auto quietSince = opts.clock.now() - opts.clock.duration(runtime::Wait::LogQuietPeriod);
  const bool quiet =
      state.Info.ModTimeNs <=
      std::chrono::duration_cast<std::chrono::nanoseconds>(quietSince.time_since_epoch()).count();
  return file::AtEnd{quiet, quiet && !newest};
}

// Files renamed out of the topic's patterns within their folder (app.log become app.log.1) before
// all they held was sent: during an outage that is the whole backlog. The record still names them
// by the topic's path they were read under; found again by their identity, they join `listed` and
// are read under that name until they are drained. Then they are released: the state takes the
// file's new name, which the topic does not read. A state whose file is nowhere in its folder is
// forgotten, so it is not looked for again every tick.
void appendDeparted(const Extractor& e, const ExtractorOptions& opts, utils::FileListing& listed,
                    utils::ScanCache& scan) {
  const std::vector<std::string> patterns = utils::splitAtComma(e.path);
  std::unordered_map<std::string_view, platform::StateOS> here;
  here.reserve(listed.files.size());
  for (std::size_t i = 0; i < listed.files.size(); ++i) {
    if (listed.sightings[i].identity) here.emplace(listed.files[i], *listed.sightings[i].identity);
  }
  // Every tick goes over every state: what is listed where it was read costs a look-up, and the
  // pattern match is left for the rest.
  auto ofTopic = opts.recorder->FinishedStatesWhere([&](const file::FileState& s) {
    bool ours = false;
    for (const std::string& pattern : patterns) {
      if (mayMatch(pattern, s.FilePath)) {
        ours = true;
        break;
      }
    }
    if (!ours) return false;
    if (auto it = here.find(s.FilePath);
        it != here.end() && file::IsSame(it->second, s.FileStateOS)) {
      return false;
    }
    for (const std::string& pattern : patterns) {
      if (utils::matchPath(pattern, s.FilePath).value_or(false)) return true;
    }
    return false;
  });
  std::erase_if(ofTopic, [&scan](const file::FileState& s) {
    const auto& seen = scan.sighting(s.FilePath);
    return seen && seen->identity && file::IsSame(*seen->identity, s.FileStateOS);
  });
  if (ofTopic.empty()) return;
  // A file renamed within the patterns is listed under its new name and read as such.
  std::vector<file::StateOS> listedIds;
  for (const auto& seen : listed.sightings) {
    if (seen.identity) listedIds.push_back(*seen.identity);
  }
  file::FolderIndex index;
  for (const file::FileState& s : ofTopic) {
    if (std::any_of(listedIds.begin(), listedIds.end(),
                    [&](const file::StateOS& id) { return file::IsSame(id, s.FileStateOS); })) {
      continue;
    }
    const file::FolderIndex::Found found = index.locate(s);
    if (!found.path) {
      if (found.conclusive) opts.recorder->DropState(s);
      continue;
    }
    auto now = file::examineFile(*found.path);
    if (!now || now->FingerPrint != s.FingerPrint) continue;
    if (now->Info.Size > s.OffSet) {
      logs::mavroLogger().debug("The file [{}] left the topic's path as [{}] with unsent content.",
                                s.FilePath, *found.path);
      const auto& seen = scan.sighting(*found.path);
      if (!seen) continue;
      listed.files.push_back(*found.path);
      listed.sightings.push_back(*seen);
    } else {
      logs::mavroLogger().debug("The file [{}], now [{}], is sent whole: it is released.",
                                s.FilePath, *found.path);
      file::FileState released = s;
      released.FilePath = *found.path;
      opts.recorder->UpdateRecord(released, s.OffSet, s.LineNumber);
    }
  }
}

}  // namespace

void Extractor::initFileOffset(const ExtractorOptions& opts) const {
  if (!systemTime()) return;
  const auto listed = listFiles(path, opts);
  const auto recent = file::FilterOldLogFile(utils::FileListSortTimeAsc(listed),
                                             SYSTEM_TIME_FILE_WINDOW_MS, opts.clock.now());
  for (const auto& p : recent) {
    auto state = file::examineFile(p);
    if (!state) {
      logStatError(p, state.error());
      continue;
    }
    // Only files never seen start at their end: a known file keeps its position, or what was
    // written while the agent was down would be lost.
    if (opts.recorder->FileStateExistInRecord(*state)) continue;
    logs::mavroLogger().info("New file [{}] need to collect from offset [{}]", p, state->Info.Size);
    opts.recorder->UpdateRecord(*state, state->Info.Size, 0);
  }
}

void Extractor::filterFiles(const ExtractorOptions& opts, TickScan* scan) {
  file::FingerprintCache ownFingerprints;
  std::map<std::string, SortMemo> ownSorted;
  TickScan own;
  if (scan == nullptr) {
    own.fingerprints = &ownFingerprints;
    own.sorted = &ownSorted;
    scan = &own;
  }
  files.clear();
  nextFile = 0;
  utils::FileListing listed = listFiles(path, opts, scan->listing);
  appendDeparted(*this, opts, listed, scan->listing);
  const std::vector<std::uint32_t>& order = sortByTime(listed, (*scan->sorted)[path]);
  const std::int64_t window = systemTime() ? SYSTEM_TIME_FILE_WINDOW_MS : TEXT_TIME_FILE_WINDOW_MS;
  const std::int64_t oldestNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(opts.clock.now().time_since_epoch())
          .count() -
      window * 1000000;
  std::vector<std::uint32_t> valid;
  valid.reserve(order.size());
  for (std::uint32_t i : order) {
    if (listed.sightings[i].status.mtimeNs >= oldestNs) valid.push_back(i);
  }
  if (valid.empty()) {
    logs::mavroLogger().debug("After filter invalid time log file, valid files length: 0.");
  }
  auto take = [&](std::size_t at) {
    files.reserve(valid.size());
    for (std::uint32_t i : valid) files.push_back(std::move(listed.files[i]));
    nextFile = at;
  };
  for (std::size_t k = 0; k < valid.size(); ++k) {
    const std::string& p = listed.files[valid[k]];
    const file::FileState state = scan->fingerprints->examine(p, listed.sightings[valid[k]]);
    auto old = opts.recorder->FileStateExistInRecord(state);
    if (!old) {
      logs::mavroLogger().info("Start to collect a new log file: [{}].", p);
      take(k);
      return;
    }
    if (old->Finished && old->OffSet > state.Info.Size) restartShrunkFile(opts, *old, state);
    if (old->OffSet >= state.Info.Size || !old->Finished) {
      logs::mavroLogger().debug(
          "The file[{}] is no need to extract, old state finished: {}, old state offset: {}, "
          "current file size: {}.",
          p, old->Finished, old->OffSet, state.Info.Size);
      continue;
    }
    logs::mavroLogger().debug(
        "The file[{}] need to extract, old state finished: {}, old state offset: {}, current "
        "file size: {}.",
        p, old->Finished, old->OffSet, state.Info.Size);
    take(k);
    return;
  }
}

void Extractor::read(const ExtractorOptions& opts, TickScan* scan) {
  file::FingerprintCache ownFingerprints;
  file::FingerprintCache& fingerprints =
      scan != nullptr && scan->fingerprints != nullptr ? *scan->fingerprints : ownFingerprints;
  for (std::size_t i = nextFile; i < files.size(); ++i) {
    nextFile = i + 1;
    const std::string& p = files[i];
    // Looked at again: the file may have changed since it was listed.
    auto seen = platform::fileSighting(p);
    if (!seen) {
      logStatError(p, utils::Error(fmt::format("stat {}: {}", p, seen.error().message())));
      continue;
    }
    auto state = fingerprints.examine(p, *seen);
    state.Timestamp = file::RecordTime::fromTimePoint(opts.clock.now());
    Collector c{state, 0, {}};
    const file::AtEnd atEnd = atEndOf(opts, state, i + 1 == files.size());
    auto old = opts.recorder->FileStateExistInRecord(state);
    if (!old) {
      logs::mavroLogger().debug("Start to collect new file:{}.", p);
      // Recorded at once: killed before its first batch is settled, the agent would otherwise
      // take it at its restart for a file never seen, which a system-time topic starts at its end.
      opts.recorder->UpdateRecord(state, 0, 0);
      collectNewFile(c, *this, opts, state, 0, atEnd);
    } else if (old->OffSet < state.Info.Size && old->Finished) {
      logs::mavroLogger().debug("Start to collect old file:{}, its offset is:{}.", p, old->OffSet);
      collectExistingFile(c, *this, opts, *old, state, atEnd);
    } else {
      logs::mavroLogger().debug("Don't need to collect file :{}.", p);
      continue;
    }
    if (c.readLogs.empty()) {
      // Nothing read (the file could not be opened, no whole line yet, a record still open): a
      // later tick tries it again, and the newer files of the topic do not wait for it.
      release(opts, c.fileState);
      continue;
    }
    curCollector = std::move(c);
    return;
  }
  nextFile = files.size();
  curCollector.reset();
}

void collectNewFile(Collector& c, const Extractor& e, const ExtractorOptions& opts,
                    const file::FileState& newState, std::uint64_t startOffset, file::AtEnd atEnd) {
  file::FileState inFlight = newState;
  inFlight.Finished = false;
  opts.recorder->UpdateState(inFlight);
  auto r =
      collectFixedLengthFromOffset(e, newState.FilePath, startOffset, READ_BUDGET_BYTES, atEnd);
  c.readLogs = std::move(r.logs);
  c.newOffSet = r.offset;
}

void collectExistingFile(Collector& c, const Extractor& e, const ExtractorOptions& opts,
                         const file::FileState& oldState, const file::FileState& newState,
                         file::AtEnd atEnd) {
  file::FileState inFlight = oldState;
  inFlight.Finished = false;
  opts.recorder->UpdateState(inFlight);
  auto r =
      collectFixedLengthFromOffset(e, newState.FilePath, oldState.OffSet, READ_BUDGET_BYTES, atEnd);
  c.readLogs = std::move(r.logs);
  c.newOffSet = r.offset;
  // The recorded path stays in memory; the record file learns the new name through its path
  // correction at the commit.
  c.fileState = std::move(inFlight);
}

FixedLengthRead collectFixedLengthFromOffset(const Extractor& e, const std::string& path,
                                             std::uint64_t offset, std::size_t budget,
                                             file::AtEnd atEnd) {
  const bool byRecord = !e.singleLineLog && (!e.multiLineLogMarkTimePattern.empty() ||
                                             !e.multiLineLogMarkRegex.empty());
  if (byRecord && e.patterns && e.patterns->startMark) {
    auto r = file::ReadLogsTextsByMark(path, offset, budget, *e.patterns->startMark, atEnd);
    return {std::move(r.logs), r.offset};
  }
  if (byRecord) {
    // Not compiled with the configuration (an extractor built by hand): the reader compiles it.
    const std::string expr = !e.multiLineLogMarkTimePattern.empty()
                                 ? utils::GetReg(e.multiLineLogMarkTimePattern)
                                 : e.multiLineLogMarkRegex;
    auto r = file::ReadLogsTextsByRegex(path, offset, budget, expr, atEnd);
    return {std::move(r.logs), r.offset};
  }
  auto r = file::ReadLogsTextByLine(path, offset, budget, atEnd);
  return {std::move(r.logs), r.offset};
}

void Extractor::assemble(const ExtractorOptions& opts, event::EventQueue& queue,
                         std::stop_token stop) {
  if (!curCollector) {
    logs::mavroLogger().debug("Current collector is nil, so go to next loop.");
    return;
  }
  Collector& c = *curCollector;
  if (c.readLogs.empty()) {
    // Nothing read (the file could not be opened, or no whole line yet): a later tick tries
    // again.
    release(opts, c.fileState);
    return;
  }

  const std::string ip = opts.localIp ? opts.localIp() : utils::GetLocalIp();
  const std::string host = opts.hostName ? opts.hostName() : utils::GetHostName();
  const TimePoint now = opts.clock.now();
  const std::uint64_t nowMs = toMs(now);
  const TimePoint oldest = now - milliseconds(MAX_RECORD_AGE_MS);

  std::string_view pattern = timeExtractPattern;
  const RE2* expr = patterns ? patterns->timeExpr.get() : nullptr;
  std::shared_ptr<const RE2> ownExpr;
  if (isOsLog && !platform::IsWindowsOs()) {
    const std::string& first = c.readLogs.front();
    const bool padded = first.size() > 4 && first[4] == ' ';
    pattern = padded ? SYSLOG_PADDED_PATTERN : SYSLOG_PATTERN;
    expr = &syslogExpr(padded);
  } else if (expr == nullptr && !systemTime()) {
    // An extractor built by hand carries no compiled expression.
    if (auto re = compile(utils::GetReg(timeExtractPattern))) ownExpr = std::move(*re);
    expr = ownExpr.get();
  }

  std::uint64_t lineNumber = c.fileState.LineNumber;
  std::optional<Match> cached;
  std::vector<event::Event> events;
  events.reserve(c.readLogs.size());
  for (std::string& record : c.readLogs) {
    if (record.empty()) continue;
    ++lineNumber;
    if (systemTime()) {
      fitMessage(record);
      events.push_back(
          event::Event{std::move(record), nowMs, c.fileState.FilePath, ip, host, lineNumber});
      continue;
    }
    if (!cached) cached = search(expr, record);
    TimePoint t = now;
    if (cached && record.size() >= cached->end) {
      std::string_view text(record.data() + cached->start, cached->end - cached->start);
      // The extractor's clock gives a pattern without a year its year.
      auto parsed = utils::ParseLogTime(text, pattern, recentLogParseTime, now);
      if (!parsed.err) {
        t = parsed.time;
      } else {
        logs::mavroLogger().warn(
            "Failed to get log time and set it recent time, error is :{}, log content is {}, "
            "the log file is [{}]",
            parsed.err->message(), utils::json::logSafe(record), c.fileState.FilePath);
        cached = search(expr, record);
      }
    }
    recentLogParseTime = t;
    if (t < oldest) continue;
    fitMessage(record);
    events.push_back(
        event::Event{std::move(record), toMs(t), c.fileState.FilePath, ip, host, lineNumber});
  }

  if (events.empty()) {
    logs::mavroLogger().warn("The logs are ignored due to time invalid.");
    logs::mavroLogger().debug("File [{}], old state offset is {}, new offset is {}.",
                              c.fileState.FilePath, c.fileState.OffSet, c.newOffSet);
    opts.recorder->UpdateRecord(c.fileState, c.newOffSet, lineNumber);
    return;
  }

  event::FileEvent batch;
  batch.IsWindowsOsLog = false;
  batch.FileState = c.fileState;
  batch.LogEvent = event::LogEventMessage{std::move(events), topicId, groupId};
  batch.Offset = c.newOffSet;
  if (!queue.send(std::move(batch), stop)) {
    // Stopped (or the queue closed) before there was room: the batch is dropped and the file
    // released at its old position, to be read again.
    release(opts, c.fileState);
    return;
  }
  logs::mavroLogger().debug("File [{}], old state offset is {}, new offset is {}.",
                            c.fileState.FilePath, c.fileState.OffSet, c.newOffSet);
}

void Extractor::readWindowsOsLog(const ExtractorOptions& opts, platform::EventLog& eventLog,
                                 event::EventQueue& queue, std::stop_token stop) const {
  auto& log = logs::mavroLogger();
  for (const std::string& channel : windowsOsLogChannels) {
    if (stop.stop_requested()) return;
    const auto begun = opts.osLogRecorder->beginRead(channel, topicId);
    if (!begun) {
      log.debug("The last batch of channel [{}] for the topic [{}] is not settled yet.", channel,
                topicId);
      continue;
    }
    const event::WindowsOsLogChannelState& start = *begun;
    auto collector = oslog::NewWindowsLogCollector(&eventLog, channel);
    if (!collector) {
      log.error("Failed to create windows log collector, error: {}", collector.error().message());
      opts.osLogRecorder->endRead(channel, topicId);
      continue;
    }
    oslog::WindowsLogCollector& c = **collector;
    (void)c.ReadWindowsOsLogFromRecordId(start.RecordId);  // failures are logged inside
    if (c.WindowsOsLogs.empty()) {
      // Nothing parsed; a batch of unreadable events is still passed over.
      if (c.LastRecordId != 0) {
        opts.osLogRecorder->UpdateChannelStateRecordId(channel, c.LastRecordId, topicId);
      } else {
        opts.osLogRecorder->endRead(channel, topicId);
      }
      continue;
    }

    const std::string ip = opts.localIp ? opts.localIp() : utils::GetLocalIp();
    const std::string host = opts.hostName ? opts.hostName() : utils::GetHostName();
    const std::int64_t oldestMs =
        static_cast<std::int64_t>(toMs(opts.clock.now())) - MAX_RECORD_AGE_MS;
    std::vector<event::Event> events;
    events.reserve(c.WindowsOsLogs.size());
    std::string json;
    for (const oslog::WindowsSystemEvent& we : c.WindowsOsLogs) {
      if (we.TimeCreated < oldestMs) continue;  // so what is kept lies after 1970
      json.clear();
      oslog::appendJson(json, we);
      events.push_back(event::Event{json, static_cast<std::uint64_t>(we.TimeCreated),
                                    std::string(SYSTEM_CHANNEL), ip, host, 0});
    }
    if (events.empty()) {
      log.warn("The logs are ignored due to time invalid.");
      opts.osLogRecorder->UpdateChannelStateRecordId(channel, c.LastRecordId, topicId);
      continue;
    }

    event::FileEvent batch;
    batch.IsWindowsOsLog = true;
    batch.WindowsOsLogChannelState = start;
    batch.LogEvent = event::LogEventMessage{std::move(events), topicId, groupId};
    batch.Offset = c.LastRecordId;
    // Stopped before there was room: the record keeps the settled position.
    if (!queue.send(std::move(batch), stop)) {
      opts.osLogRecorder->endRead(channel, topicId);
      return;
    }
    log.debug("Channel [{}], start record id is {}, end record is {}.", channel, start.RecordId,
              c.LastRecordId);
  }
}

std::vector<Extractor> LoadExtractors(const config::MAVROConfig& config) {
  std::vector<Extractor> out;
  for (const auto& group : config.Groups) {
    for (const auto& topic : group.Topics) {
      Extractor e;
      e.groupId = group.GroupId;
      e.topicId = topic.LogTopicId;
      e.path = topic.Path;
      e.timeExtractMode = topic.TimeExtractMode;
      e.timeExtractPattern = topic.TimeExtractPattern;
      e.singleLineLog = topic.SingleLineLog;
      e.multiLineLogMarkTimePattern = topic.MultiLineLogMarkTimePattern;
      e.multiLineLogMarkRegex = topic.MultiLineLogMarkRegex;
      e.isOsLog = topic.IsOsLog;
      e.patterns = compilePatterns(e);
      out.push_back(std::move(e));
    }
  }
  return out;
}

Extractors::Extractors(ExtractorOptions options)
    : options_(std::move(options)), list_(std::make_shared<const std::vector<Extractor>>()) {}

void Extractors::CreateExtractors(const config::MAVROConfig& config) {
  install(LoadExtractors(config));
  options_.recorder->InitRecord();
  if (eventLog() != nullptr && options_.osLogRecorder != nullptr) {
    options_.osLogRecorder->InitRecord();
  }
}

void Extractors::ReloadExtractors(const config::MAVROConfig& config) {
  install(LoadExtractors(config));
}

void Extractors::install(std::vector<Extractor> list) {
  for (const auto& e : list) {
    if (!e.patterns || !e.patterns->error) continue;
    const std::string message =
        fmt::format("The log topic [{}] is skipped: its {}.", e.topicId, *e.patterns->error);
    logs::mavroLogger().error("{}", message);
    if (options_.errors != nullptr) {
      options_.errors->PushError({errs::INVALID_TOPIC_PATTERN.Code, message});
    }
  }
  auto next = std::make_shared<const std::vector<Extractor>>(std::move(list));
  {
    std::lock_guard lock(mu_);
    list_ = std::move(next);
  }
  installed_.notify_all();
}

bool Extractors::waitForTopics(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return options_.clock.waitUntil(lock, installed_, stop, runtime::SteadyClock::time_point::max(),
                                  [this] { return !list_->empty(); }) &&
         !stop.stop_requested();
}

Extractors::List Extractors::snapshot() const {
  std::lock_guard lock(mu_);
  return list_;
}

std::vector<std::string> Extractors::topicPaths() const {
  const List list = snapshot();
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const auto& e : *list) out.push_back(e.path);
  return out;
}

void Extractors::InitExtractorsFilesOffset() {
  const List list = snapshot();
  for (const auto& e : *list) {
    if (e.isOsLog && platform::IsWindowsOs()) continue;
    e.initFileOffset(options_);
  }
}

void Extractors::Extract(event::EventQueue& queue, std::stop_token stop) {
  const List list = snapshot();
  std::lock_guard scanLock(scanMu_);
  TickScan scan;
  scan.fingerprints = &fingerprints_;
  scan.sorted = &sorted_;
  extractAll(*list, scan, queue, stop);
  // What this tick did not list is forgotten, so the caches are as large as the listings.
  fingerprints_.endPass();
  std::erase_if(sorted_, [&](const auto& kv) {
    return std::none_of(list->begin(), list->end(),
                        [&](const Extractor& e) { return e.path == kv.first; });
  });
}

void Extractors::extractAll(const std::vector<Extractor>& list, TickScan& scan,
                            event::EventQueue& queue, std::stop_token stop) {
  for (const auto& configured : list) {
    if (stop.stop_requested()) return;
    if (configured.isOsLog && platform::IsWindowsOs()) continue;
    if (configured.patterns && configured.patterns->error) continue;  // reported at its load
    Extractor e = configured;
    e.filterFiles(options_, &scan);
    if (e.files.empty()) {
      logs::mavroLogger().debug("There is no available files to collect.");
      e.assemble(options_, queue, stop);
      continue;
    }
    logs::mavroLogger().debug("Start to read files: {}", fmt::join(e.files, ","));
    // A backlog spread over many files (after an outage, at a first start) drains at the
    // sender's pace rather than one file a tick.
    for (;;) {
      e.read(options_, &scan);
      const bool queued = e.curCollector.has_value();
      e.assemble(options_, queue, stop);
      if (!queued || e.nextFile >= e.files.size() || stop.stop_requested() ||
          queue.size() >= queue.capacity()) {
        break;
      }
      // Each file's records are dated on their own, as if read in a tick of their own.
      e.recentLogParseTime = {};
      e.curCollector.reset();
    }
  }
}

platform::EventLog* Extractors::eventLog() const {
  return options_.eventLog != nullptr ? options_.eventLog : platform::systemEventLog();
}

void Extractors::ExtractOsLog(event::EventQueue& queue, std::stop_token stop) {
  platform::EventLog* api = eventLog();
  if (api == nullptr || options_.osLogRecorder == nullptr) return;
  const List list = snapshot();
  for (const auto& configured : *list) {
    if (stop.stop_requested()) return;
    if (!configured.isOsLog) continue;
    Extractor e = configured;
    e.windowsOsLogChannels = {std::string(SYSTEM_CHANNEL)};
    e.readWindowsOsLog(options_, *api, queue, stop);
  }
}

}  // namespace agent::mavro::extract
