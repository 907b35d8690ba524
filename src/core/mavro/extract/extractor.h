#pragma once
// The log extractors: one per configured topic. Each tick, for each file topic, the oldest file
// with unsent content is read from its recorded position (a bounded block of lines or multi-line
// records), every record is stamped with a time and the batch is queued as one FileEvent; while
// the queue has room the tick goes on to the next file with unsent content, oldest first. The
// position is committed later by the sender, through the collection record; until then the file
// is skipped.
//
// A tick works on copies of the extractors: nothing it stores in one survives into the next tick.
// State between ticks lives in the collection record; beside it the extractors keep only what
// spares the work of files that did not change (TickScan).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel/mavro_errors.h"
#include "core/mavro/config/mavro_config.h"
#include "core/mavro/event/log_event.h"
#include "core/mavro/file/file_state.h"
#include "core/mavro/file/fingerprint_cache.h"
#include "core/mavro/file/read/readers.h"
#include "core/mavro/file/recorder.h"
#include "core/mavro/oslog/os_log_record.h"
#include "core/runtime/clock.h"
#include "core/utils/files/files.h"
#include "platform/event_log.h"

namespace re2 {
class RE2;
}

namespace agent::mavro::extract {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::size_t READ_BUDGET_BYTES = 5242880;
inline constexpr std::int64_t MAX_RECORD_AGE_MS = 604800000;
inline constexpr std::int64_t SYSTEM_TIME_FILE_WINDOW_MS = 86400000;
inline constexpr std::int64_t TEXT_TIME_FILE_WINDOW_MS = 604800000;
inline constexpr const char* SYSTEM_TIME = "SYSTEM_TIME";
// The one event-log channel that operating-system topics read, and the path of its events.
inline constexpr std::string_view SYSTEM_CHANNEL = "System";

// What the extractors need from outside. The recorder and the error queue must outlive them.
struct ExtractorOptions {
  file::Recorder* recorder = nullptr;
  channel::MavroErrorQueue* errors = nullptr;
  // The clock records are stamped with and file ages are taken from; the waits run on it.
  const runtime::Clock& clock = runtime::systemClock();
  // Empty: utils::GetLocalIp / utils::GetHostName. Called once per batch.
  std::function<std::string()> localIp;
  std::function<std::string()> hostName;
  // The event-log record; needed where there is an event log.
  oslog::WindowsOsLogRecorder* osLogRecorder = nullptr;
  // The event log that operating-system topics read. Null: the system's, which only Windows
  // has; elsewhere those topics are read as files.
  platform::EventLog* eventLog = nullptr;
};

// A topic's expressions, compiled once when the configuration is loaded and shared by every copy
// of its extractor. A null expression is one the topic does not use.
struct CompiledPatterns {
  std::shared_ptr<const re2::RE2> timeExpr;   // the time search of text-time topics
  std::shared_ptr<const re2::RE2> startMark;  // the record reader's start mark
  // Set when an expression the topic uses does not compile: the topic is skipped.
  std::optional<std::string> error;
};

// The order of a topic's listing by modification time, kept so an unchanged listing is not
// sorted again.
struct SortMemo {
  std::uint64_t namesDigest = 0;
  std::vector<std::int64_t> mtimes;  // in listing order
  std::vector<std::uint32_t> order;  // listing indexes, oldest first
};

// What the topics of one tick share, and what is kept between ticks for files that did not
// change: each folder is listed and each file looked at once per tick, whatever number of topics
// read them; a file's fingerprint is taken again only when its identity, size or modification
// time changed; a topic's listing is sorted again only when its names or times changed.
struct TickScan {
  utils::ScanCache listing;                           // this tick only
  file::FingerprintCache* fingerprints = nullptr;     // kept between ticks
  std::map<std::string, SortMemo>* sorted = nullptr;  // by topic path, kept between ticks
};

// What was read from one file in one tick.
struct Collector {
  file::FileState fileState;
  std::uint64_t newOffSet = 0;
  std::vector<std::string> readLogs;
};

class Extractor {
 public:
  std::string groupId;
  std::string topicId;
  std::string path;
  std::string timeExtractMode;
  std::string timeExtractPattern;
  bool singleLineLog = false;
  std::string multiLineLogMarkTimePattern;
  std::string multiLineLogMarkRegex;
  std::optional<Collector> curCollector;
  TimePoint recentLogParseTime{};
  std::vector<std::string> files;
  std::size_t nextFile = 0;  // where this tick's walk of `files` goes on
  bool isOsLog = false;
  std::vector<std::string> windowsOsLogChannels;
  std::shared_ptr<const CompiledPatterns> patterns;

  bool systemTime() const { return timeExtractMode == SYSTEM_TIME; }

  // Start-up only, "SYSTEM_TIME" topics: commits the current size of every recent file as its
  // position, so content that existed before the agent ran is not sent.
  void initFileOffset(const ExtractorOptions& opts) const;

  // Sets `files` to every candidate (oldest first) when one of them has unsent content and is
  // not in flight, else leaves it empty; `nextFile` is set to that first one, since those before
  // it were just found to have nothing to read. `scan` is the tick's (null: one of its own).
  void filterFiles(const ExtractorOptions& opts, TickScan* scan = nullptr);

  // Reads the first file of `files` from `nextFile` on that yields records into `curCollector`
  // (marking it in flight), and moves `nextFile` past it. A file with unsent content that yields
  // nothing (no whole line yet, a record still open, cannot be opened) is released, and the next
  // file is tried in the same tick.
  //
  // A file unchanged for LogQuietPeriod is finished for now: its last record is whole. One that
  // is also no longer the newest of the topic gives up a last piece without a line feed as a
  // line, since nobody will finish it; the newest file's piece waits for its line feed.
  void read(const ExtractorOptions& opts, TickScan* scan = nullptr);

  // Stamps the records of `curCollector` and queues them as one batch (waiting while the queue is
  // full, until `stop`), or commits or releases the position when there is nothing to send.
  void assemble(const ExtractorOptions& opts, event::EventQueue& queue, std::stop_token stop);

  // One tick of an operating-system topic on `eventLog`: for each of `windowsOsLogChannels`, up to
  // 500 events after the channel's settled record id are queued as one batch (waiting while the
  // queue is full, until `stop`); the sender settles it. A channel whose last batch for this
  // topic is not settled yet is passed over.
  void readWindowsOsLog(const ExtractorOptions& opts, platform::EventLog& eventLog,
                        event::EventQueue& queue, std::stop_token stop) const;
};

// The file readers of one collector.
void collectNewFile(Collector& c, const Extractor& e, const ExtractorOptions& opts,
                    const file::FileState& newState, std::uint64_t startOffset,
                    file::AtEnd atEnd = {});
void collectExistingFile(Collector& c, const Extractor& e, const ExtractorOptions& opts,
                         const file::FileState& oldState, const file::FileState& newState,
                         file::AtEnd atEnd = {});

struct FixedLengthRead {
  std::vector<std::string> logs;
  std::uint64_t offset = 0;
};
// A block of at most `budget` bytes of `path` from `offset`, in the extractor's read mode.
FixedLengthRead collectFixedLengthFromOffset(const Extractor& e, const std::string& path,
                                             std::uint64_t offset, std::size_t budget,
                                             file::AtEnd atEnd = {});

// One extractor per topic, groups in file order and topics in group order, with their expressions
// compiled. Reports nothing: a topic whose expression does not compile carries the error.
std::vector<Extractor> LoadExtractors(const config::MAVROConfig& config);

// The current extractor list, replaced as a whole.
class Extractors {
 public:
  explicit Extractors(ExtractorOptions options);
  Extractors(const Extractors&) = delete;
  Extractors& operator=(const Extractors&) = delete;

  // Start-up: builds the list from `config` and loads the collection record (InitRecord), and
  // the event-log record where there is an event log.
  void CreateExtractors(const config::MAVROConfig& config);
  // After a configuration change: the next tick uses the new list; the record is left untouched.
  // A topic whose expression does not compile is reported here, once per load.
  void ReloadExtractors(const config::MAVROConfig& config);
  // Start-up: initFileOffset of every file topic.
  void InitExtractorsFilesOffset();

  // One tick over every file topic: for each, batches of its files with unsent content, oldest
  // first, one batch per file, while the queue has room (at least one batch when there is work).
  void Extract(event::EventQueue& queue, std::stop_token stop = {});
  // One tick over the operating-system topics read from the event log (channel "System"); does
  // nothing where there is no event log.
  void ExtractOsLog(event::EventQueue& queue, std::stop_token stop = {});

  // The path of every extractor, in list order, for the record's path correction. Holds the list
  // lock only to copy the list's reference, and never calls out while holding it, so it is safe
  // under the record lock.
  std::vector<std::string> topicPaths() const;

  using List = std::shared_ptr<const std::vector<Extractor>>;
  List snapshot() const;

  // Blocks while the list is empty, so a task with nothing to read costs no wake-ups. False when
  // `stop` was requested.
  bool waitForTopics(std::stop_token stop) const;

 private:
  void install(std::vector<Extractor> list);
  void extractAll(const std::vector<Extractor>& list, TickScan& scan, event::EventQueue& queue,
                  std::stop_token stop);
  platform::EventLog* eventLog() const;

  ExtractorOptions options_;
  // Kept between ticks (TickScan); used by the extraction task only, under scanMu_.
  std::mutex scanMu_;
  file::FingerprintCache fingerprints_;
  std::map<std::string, SortMemo> sorted_;
  mutable std::mutex mu_;  // guards list_ only
  mutable std::condition_variable_any installed_;
  List list_;
};

}  // namespace agent::mavro::extract
