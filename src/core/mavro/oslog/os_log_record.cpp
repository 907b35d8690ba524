/*
 * Keeps the reading position of each event-log channel and guards it against overlapping reads. A
 * read begins with beginRead, which marks the pair of channel and topic as busy and hands out the
 * position; it ends either in endRead, with the position untouched, or in
 * UpdateChannelStateRecordId, which moves it and rewrites the file. InitRecord has to run before
 * the first read, because it replaces the states in memory with those of the file.
 */
#include "core/mavro/oslog/os_log_record.h"

#include <fmt/format.h>

#include "core/logs/loggers.h"
#include "core/utils/files/files.h"
#include "core/utils/text/json.h"
#include "platform/files.h"
#include "platform/process.h"

namespace agent::mavro::oslog {
namespace {

using utils::json::logSafe;

constexpr unsigned kRecordPerm = 0600;

}  // namespace

// One state gives, for example, [{"Channel":"System","RecordId":42,"Finished":true}] and a line
// feed; no states give an empty array.
std::string encodeChannelStates(const std::vector<WindowsOsLogChannelState>& states) {
  std::string out;
  utils::json::Writer w(out);
  w.beginArray();
  for (const auto& s : states) {
    w.beginObject()
        .key("Channel")
        .value(s.Channel)
        .key("RecordId")
        .value(s.RecordId)
        .key("Finished")
        .value(s.Finished)
        .endObject();
  }
  w.endArray();
  out += '\n';
  return out;
}

DecodedChannelStates decodeChannelStates(std::string_view text) {
  DecodedChannelStates out;
  auto doc = utils::json::parse(text);
  if (!doc) {
    out.error = doc.error().message();
    return out;
  }
  // A JSON null counts as an empty record, without an error.
  if (doc->is_null()) return out;
  if (!doc->is_array()) {
    out.error = utils::json::cannotUnmarshal("[]WindowsOsLogChannelState", *doc).error().message();
    return out;
  }
  for (const auto& item : *doc) {
    if (!item.is_object() && !item.is_null()) {
      // Only the first problem is reported; decoding goes on, so one bad entry does not cost the
      // other channels their positions.
      if (!out.error) {
        out.error =
            utils::json::cannotUnmarshal("WindowsOsLogChannelState", item).error().message();
      }
      continue;
    }
    auto channel = utils::json::getString(item, "Channel");
    auto recordId = utils::json::getUint(item, "RecordId");
    if (!channel || !recordId) {
      if (!out.error) out.error = (!channel ? channel.error() : recordId.error()).message();
      continue;
    }
    // The stored Finished value is not read. Settling one channel writes out all states, among
    // them those whose read is still in flight and not finished; no such read outlives the
    // process, so a loaded state starts as finished.
    out.states.push_back(WindowsOsLogChannelState{*channel, *recordId, true});
  }
  return out;
}

WindowsOsLogRecorder::WindowsOsLogRecorder(OsLogRecorderOptions options)
    : options_(std::move(options)) {
  path_ = options_.dir.empty() ? std::string(OS_LOG_RECORD_FILE)
                               : options_.dir + "/" + OS_LOG_RECORD_FILE;
  if (!options_.exit) options_.exit = [](int status) { platform::exitNow(status); };
}

// Takes no lock, since its callers already hold mu_. The loggers are flushed first because the
// exit may leave no later chance to write the message.
void WindowsOsLogRecorder::fail(const std::string& message) {
  logs::mavroLogger().error("{}", message);
  logs::flushAll();
  options_.exit(1);
}

void WindowsOsLogRecorder::InitRecord() {
  std::lock_guard lock(mu_);
  states_.clear();
  if (!utils::IsFileExist(path_)) {
    if (!options_.dir.empty()) {
      if (auto made = utils::CreateDirChain(options_.dir); !made) {
        fail(fmt::format("Failed to created windows os log record file dir {}, error:{}",
                         logSafe(options_.dir), logSafe(made.error().message())));
        return;
      }
    }
    auto file = platform::WritableFile::open(path_, platform::OpenMode::CreateNew, kRecordPerm);
    // A file that appeared between the check and this call is no failure: the aim was only that
    // one exists.
    if (!file && file.error() != std::errc::file_exists) {
      fail(fmt::format("Failed to windows os log record record file:{}, error is {} ",
                       logSafe(path_), file.error().message()));
    }
    return;
  }
  auto text = utils::ReadWholeFile(path_);
  if (!text) {
    fail(fmt::format("Failed to open file: {}, error is {}", logSafe(path_),
                     logSafe(text.error().message())));
    return;
  }
  DecodedChannelStates decoded = decodeChannelStates(*text);
  // An error only warns: the entries that did decode are still taken over below.
  if (decoded.error) {
    logs::mavroLogger().warn("Failed to decode windows os log record and reset states to empty");
  }
  states_ = std::move(decoded.states);
}

std::optional<WindowsOsLogChannelState> WindowsOsLogRecorder::beginRead(const std::string& channel,
                                                                        const std::string& topic) {
  std::lock_guard lock(mu_);
  // The pair is the key, so two topics may read one channel at the same time, while a second read
  // by the same topic gets nothing until the first has ended.
  if (!reading_.emplace(channel, topic).second) return std::nullopt;
  for (auto& s : states_) {
    if (s.Channel == channel) {
      s.Finished = false;
      return s;
    }
  }
  states_.push_back(WindowsOsLogChannelState{channel, 0, false});
  return states_.back();
}

void WindowsOsLogRecorder::endRead(const std::string& channel, const std::string& topic) {
  std::lock_guard lock(mu_);
  reading_.erase({channel, topic});
}

void WindowsOsLogRecorder::UpdateChannelStateRecordId(std::string_view channel,
                                                      std::uint64_t recordId,
                                                      std::string_view topic) {
  std::lock_guard lock(mu_);
  // The read is ended before the file is written, and even when no state has this channel's name.
  // In that case no state is added, but the file is still rewritten.
  reading_.erase({std::string(channel), std::string(topic)});
  for (auto& s : states_) {
    if (s.Channel == channel) {
      s.RecordId = recordId;
      s.Finished = true;
    }
  }
  // Written under the lock, so that two settlements cannot replace the file in the wrong order and
  // leave the older positions in it.
  auto written = utils::WriteFileAtomic(path_, encodeChannelStates(states_), kRecordPerm);
  if (!written) {
    fail(fmt::format("Failed to open windows os log record file : {}, error is {}.", logSafe(path_),
                     logSafe(written.error().message())));
  }
}

std::vector<WindowsOsLogChannelState> WindowsOsLogRecorder::States() const {
  std::lock_guard lock(mu_);
  return states_;
}

}  // namespace agent::mavro::oslog
