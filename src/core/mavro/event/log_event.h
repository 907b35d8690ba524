#pragma once
// One upload batch of the log service: the records as they go on the wire (Event,
// LogEventMessage), the server's error body, and the queued batch with its outcome (FileEvent),
// which the extraction tasks produce and the one sending task consumes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/mavro/file/file_state.h"
#include "core/runtime/channel.h"

namespace agent::mavro::event {

// Longest message a text-time record is cut to, and most events in one batch.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 130048;
inline constexpr std::size_t MAX_EVENTS_PER_BATCH = 5000;

struct Event {
  std::string Message;           // "message"
  std::uint64_t Time = 0;        // "time", ms since 1970 UTC
  std::string Path;              // "path"
  std::string Ip;                // "ip"
  std::string HostName;          // "host_name"
  std::uint64_t LineNumber = 0;  // "line_no"
};

struct LogEventMessage {
  std::vector<Event> LogEvents;  // "log_events"
  std::string LogTopicId;        // "log_topic_id"
  std::string LogGroupId;        // "log_group_id"
};

// Appends the compact JSON of `m` to `out` (members in field order, <>& escaped, invalid UTF-8 as
// U+FFFD, no trailing line feed) without building a document, so one buffer serves every batch.
void appendJson(std::string& out, const LogEventMessage& m);

// The same text as appendJson, releasing each record's memory as soon as it is written and the
// list at the end: the text and the records are never both held whole. LogTopicId and
// LogGroupId stay; LogEvents is left empty.
void appendJsonReleasing(std::string& out, LogEventMessage& m);

struct ErrorResponseMessage {
  std::string Details;  // "details"
  std::string Code;     // "code"
};

struct ErrorResponse {
  ErrorResponseMessage Message;  // "message"
};

// The server's error body: keys without regard to case; text that is not such JSON (or a member
// that is not a string) leaves the strings empty.
ErrorResponse parseErrorResponse(std::string_view body);

// The position of one event-log channel.
struct WindowsOsLogChannelState {
  std::string Channel;
  std::uint64_t RecordId = 0;  // the record id after which the next read starts
  bool Finished = false;
  bool operator==(const WindowsOsLogChannelState&) const = default;
};

struct FileEvent {
  bool IsWindowsOsLog = false;
  event::WindowsOsLogChannelState WindowsOsLogChannelState;  // event-log batches: the start
  file::FileState FileState;  // file batches: start offset and line count before the batch
  LogEventMessage LogEvent;
  std::uint64_t Offset = 0;  // after the batch: a byte offset, or the last record id read
  ErrorResponse ErrRes;      // set by sending
  std::string ResponseStr;   // set by sending
  int ResStatusCode = 0;     // set by sending
  bool SuccessPreProcessLogEvent = false;
};

// The queue between the extraction tasks and the sending task.
inline constexpr std::size_t LOG_EVENT_CHAN_CAPACITY = 20;
using EventQueue = runtime::Channel<FileEvent>;

}  // namespace agent::mavro::event
