#pragma once
// One tick's reader of one event-log channel: subscribes after a record id, takes up to 500
// events, renders each as XML and parses it. A fresh collector serves each tick; no subscription
// stays open between ticks. It belongs to the thread that made it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/mavro/oslog/windows_event.h"
#include "core/utils/text/errors.h"
#include "platform/event_log.h"

namespace agent::mavro::oslog {

inline constexpr int READ_MAX_COUNT = 500;
inline constexpr std::size_t RENDER_BUFFER_BYTES = 2097152;
// A render asking for more than this is taken as broken and the event skipped: the buffer grows
// on demand, but not without bound.
inline constexpr std::size_t RENDER_BUFFER_LIMIT = 64 * 1024 * 1024;

// The structured query that selects every event of `channel`; an error for a name that cannot
// be one (empty, or holding control characters).
utils::Result<std::string> buildQuery(std::string_view channel);
// The bookmark XML of `recordId` in `channel`, marked current.
std::string bookmarkXml(std::string_view channel, std::uint64_t recordId);

class WindowsLogCollector {
 public:
  using Handle = platform::EventLog::Handle;
  using RenderFn = std::function<platform::EventLog::Rendered(Handle, std::span<std::byte>)>;

  std::string Query;
  std::string Channel;
  Handle Subscription = 0;
  int ReadMaxCount = READ_MAX_COUNT;
  std::uint64_t LastRecordId = 0;  // of the last event parsed; 0 until one is
  // Renders one event as UTF-16 XML into the work buffer: formatted through its publisher, or,
  // when that fails for a reason other than a small buffer, without rendering information.
  RenderFn Render;
  std::size_t RenderBufSize = RENDER_BUFFER_BYTES;
  std::unique_ptr<std::byte[]>
      RenderBuf;          // left uninitialised: only what a render writes is touched
  std::string OutputBuf;  // the rendered XML as UTF-8
  std::vector<WindowsSystemEvent> WindowsOsLogs;

  WindowsLogCollector(platform::EventLog& api, std::string channel, std::string query);
  ~WindowsLogCollector();
  WindowsLogCollector(const WindowsLogCollector&) = delete;
  WindowsLogCollector& operator=(const WindowsLogCollector&) = delete;

  // Subscribes after `recordId`.
  utils::Result<void> Open(std::uint64_t recordId);
  // The parsed events of one batch.
  std::vector<ParsedWindowsEvent> Read();
  // Up to `maxHandles` event handles; none (and no error) when there are no new events. A batch
  // too large for the transport is asked again at half the size.
  utils::Result<std::vector<Handle>> eventHandles(int maxHandles);
  // Closes the subscription.
  utils::Result<void> Close();
  // Open, Read, convert into WindowsOsLogs, Close.
  utils::Result<void> ReadWindowsOsLogFromRecordId(std::uint64_t recordId);

 private:
  platform::EventLog::Rendered renderInto(Handle event);
  void closeHandles(const std::vector<Handle>& handles);

  platform::EventLog& api_;
  Handle signal_ = 0;
  std::uint64_t startRecordId_ = 0;  // the record id the read started after
};

// A collector for `channel` on `api` (null: the system has no event log).
utils::Result<std::unique_ptr<WindowsLogCollector>> NewWindowsLogCollector(platform::EventLog* api,
                                                                           std::string channel);

}  // namespace agent::mavro::oslog
