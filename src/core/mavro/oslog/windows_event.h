#pragma once
// One event of the Windows event log: parsed from the XML the system renders into the flat record
// that is sent (WindowsSystemEvent, whose compact JSON becomes the message of an upload event).
// Pure text in and out: no system call.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/utils/text/errors.h"

namespace agent::mavro::oslog {

// The record as sent; every member is text except the creation time.
struct WindowsSystemEvent {
  std::string ProviderName;       // "provider_name"
  std::string EventSourceName;    // "event_source_name"
  std::string EventId;            // "event_id"
  std::string Version;            // "version"
  std::string Level;              // "level"
  std::string Task;               // "task"
  std::string Opcode;             // "op_code"
  std::int64_t TimeCreated = 0;   // "time_created", ms since 1970 UTC
  std::string RecordId;           // "event_record_id"
  std::string ActivityId;         // "activity_id"
  std::string RelatedActivityID;  // "related_activity_id"
  std::string ProcessId;          // "process_id"
  std::string ThreadId;           // "thread_id"
  std::string Channel;            // "channel"
  std::string HostName;           // "host_name"
  std::string UserId;             // "user_id"
};

// One parsed event: its record as sent, and its record id as a number for the reader's position.
struct ParsedWindowsEvent {
  WindowsSystemEvent record;
  std::uint64_t recordId = 0;
};

// Parses one rendered event. Numbers are written as their decimal value; an absent or empty
// element reads as 0, as the event schema defaults them. Unknown elements and attributes are
// ignored. An error ("Failed to
// unmarshal XML='…'. cause") for text that is not XML, a root that is not Event, a number or time
// that does not read, and an event without a record id: an event without one could not be passed
// over, so the reader would settle at 0 and send the whole channel again.
utils::Result<ParsedWindowsEvent> ParseWindowsEventFromXML(std::string_view xml);

// The name of an event level: 0 and 4 "Information", 1 "Critical", 2 "Error", 3 "Warning",
// 5 "Verbose", anything else empty.
std::string_view levelName(std::uint64_t level);

// Appends the compact JSON of `e` to `out`: members in field order, <>& as \u003c \u003e \u0026.
void appendJson(std::string& out, const WindowsSystemEvent& e);

// Appends UTF-16LE text as UTF-8, stopping at the first NUL character; an unpaired surrogate
// becomes U+FFFD and a lone trailing byte is dropped.
void appendUtf16le(std::string& out, std::span<const std::byte> utf16le);

}  // namespace agent::mavro::oslog
