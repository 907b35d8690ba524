#pragma once
// The system's event log (the Windows Event Log API): pull subscriptions on a channel, events
// taken in batches and rendered as XML. Only Windows has one; elsewhere systemEventLog() is null.
//
// Failures carry the system's numeric code, so callers can act on the few that mean something
// (no more events, a batch too large for the transport, a buffer too small) without knowing the
// system's headers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace agent::platform {

struct EventLogError {
  std::uint32_t code = 0;  // the system's error code
  std::string message;     // its text, with the code
};

// The codes the event-log reader acts on (Win32 values).
inline constexpr std::uint32_t EVENT_LOG_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t EVENT_LOG_NO_MORE_ITEMS = 259;
inline constexpr std::uint32_t EVENT_LOG_BATCH_TOO_LARGE = 1734;  // RPC_S_INVALID_BOUND
inline constexpr std::uint32_t EVENT_LOG_INVALID_OPERATION = 4317;

class EventLog {
 public:
  using Handle = std::uintptr_t;  // 0 is no handle

  // What a render left in the caller's buffer: `bytes` of UTF-16LE text on success; on
  // EVENT_LOG_INSUFFICIENT_BUFFER the size the buffer must have. A failure may leave output.
  struct Rendered {
    std::size_t bytes = 0;
    std::optional<EventLogError> error;
  };

  virtual ~EventLog() = default;

  // A bookmark from its XML (the channel and a record id marked current).
  virtual std::expected<Handle, EventLogError> createBookmark(std::string_view bookmarkXml) = 0;
  // The unnamed signal a pull subscription needs; released with closeSignal.
  virtual std::expected<Handle, EventLogError> createSignal() = 0;
  // A pull subscription to the events `queryXml` selects, starting after `bookmark`.
  virtual std::expected<Handle, EventLogError> subscribe(std::string_view queryXml, Handle bookmark,
                                                         Handle signal) = 0;
  // Takes up to `out.size()` next events without waiting: their handles fill the front of `out`
  // and their number is returned. Running out of events is an error (EVENT_LOG_NO_MORE_ITEMS).
  virtual std::expected<std::size_t, EventLogError> next(Handle subscription,
                                                         std::span<Handle> out) = 0;
  // The event as XML with its rendering information (task, opcode and message texts), formatted
  // through its publisher's resources.
  virtual Rendered formatXml(Handle event, std::span<std::byte> buffer) = 0;
  // The event as XML without rendering information.
  virtual Rendered renderXml(Handle event, std::span<std::byte> buffer) = 0;
  // The event's record id, read without rendering it as XML.
  virtual std::expected<std::uint64_t, EventLogError> recordId(Handle event) = 0;
  // Releases an event, bookmark or subscription handle.
  virtual std::optional<EventLogError> close(Handle handle) = 0;
  virtual void closeSignal(Handle signal) = 0;
};

// The system's event log, or null where the system has none.
EventLog* systemEventLog();

}  // namespace agent::platform
