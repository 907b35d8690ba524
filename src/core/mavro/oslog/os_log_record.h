#pragma once
// The event-log record: how far each event-log channel has been collected, in memory and in the
// file "windows_os_log_record.json" (one JSON array of channel states and a line feed), so that
// collection resumes after a restart where it stopped.
//
// One event-log record lock guards the list, the states' fields and every rewrite of the file.
// The file holds settled positions only; a read in flight changes memory alone. Every rewrite is
// atomic (a crash leaves the old or the new record). A record that cannot be created, opened or
// rewritten is logged, the loggers flushed and the process ended with status 1.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mavro/event/log_event.h"
#include "core/utils/text/errors.h"

namespace agent::mavro::oslog {

using event::WindowsOsLogChannelState;

inline constexpr const char* OS_LOG_RECORD_FILE = "windows_os_log_record.json";

// The record text of `states`: members Channel, RecordId, Finished, compact, <>& escaped.
std::string encodeChannelStates(const std::vector<WindowsOsLogChannelState>& states);

struct DecodedChannelStates {
  std::vector<WindowsOsLogChannelState> states;  // every one finished
  std::optional<std::string> error;              // set: the text was not wholly a record
};
// The states of a record text. Keys match without regard to case; an entry that is not a state
// is left out and the rest kept; text that is not a JSON array (an empty file too) gives none.
DecodedChannelStates decodeChannelStates(std::string_view text);

struct OsLogRecorderOptions {
  // The folder of the file: the process's working directory in the agent.
  std::string dir;
  // Ends the process with the status given. Empty: platform::exitNow. A test's function may
  // return; the operation then goes on as after a failed step.
  std::function<void(int)> exit;
};

class WindowsOsLogRecorder {
 public:
  explicit WindowsOsLogRecorder(OsLogRecorderOptions options);
  WindowsOsLogRecorder(const WindowsOsLogRecorder&) = delete;
  WindowsOsLogRecorder& operator=(const WindowsOsLogRecorder&) = delete;

  const std::string& path() const { return path_; }

  // Start-up: loads the states from the file, every one finished; a missing file is created
  // empty (its folders 0750).
  void InitRecord();

  // The start of `topic`'s read of `channel`: the channel's state (created at record id 0 when it
  // has none) marked not finished, in one step under the lock. Returns a copy, with the record id
  // to start after; or nothing while the topic's previous batch of the channel is unsettled, so
  // the same events are not queued twice and a late settlement cannot move the position back.
  // The read stays in flight until UpdateChannelStateRecordId or endRead for the same topic.
  std::optional<WindowsOsLogChannelState> beginRead(const std::string& channel,
                                                    const std::string& topic);

  // A read that queued nothing: `topic` may read `channel` again; the position is unchanged.
  void endRead(const std::string& channel, const std::string& topic);

  // Settles a batch: every state of `channel` gets `recordId` and is finished, and the file is
  // rewritten with every state. Ends `topic`'s read of the channel.
  void UpdateChannelStateRecordId(std::string_view channel, std::uint64_t recordId,
                                  std::string_view topic);

  std::vector<WindowsOsLogChannelState> States() const;

 private:
  void fail(const std::string& message);

  OsLogRecorderOptions options_;
  std::string path_;
  mutable std::mutex mu_;  // the event-log record lock
  std::vector<WindowsOsLogChannelState> states_;
  std::set<std::pair<std::string, std::string>, std::less<>> reading_;  // (channel, topic)
};

}  // namespace agent::mavro::oslog
