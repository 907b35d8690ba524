/*
 * Reads one batch of events from one event-log channel and turns it into parsed records. A record
 * id becomes a bookmark, the bookmark and an XML query become a subscription, and each handle
 * taken from it is rendered into RenderBuf, converted to UTF-8 in OutputBuf and parsed.
 * ReadWindowsOsLogFromRecordId runs the whole path. LastRecordId and startRecordId_ hold the
 * position, so eventHandles can close and reopen the subscription midway. The events share both
 * buffers, so one must be parsed before the next is rendered.
 */
#include "core/mavro/oslog/log_collector.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/logs/loggers.h"

namespace agent::mavro::oslog {
namespace {

using platform::EventLog;
using platform::EventLogError;

utils::Error errorOf(const EventLogError& e) {
  return utils::Error(e.message);
}

// Kept apart from other render errors because it is the one that a larger buffer can cure;
// renderInto and Render both branch on it.
bool isTooSmall(const EventLog::Rendered& r) {
  return r.error && r.error->code == platform::EVENT_LOG_INSUFFICIENT_BUFFER;
}

// Text for an XML attribute value or element: the five markup characters escaped.
std::string xmlEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Each character is looked at once, so the ampersands of the entities just written are not
    // escaped again: a<b&c becomes a&lt;b&amp;c.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

utils::Result<std::string> buildQuery(std::string_view channel) {
  if (channel.empty()) return utils::fail("the channel name is empty");
  // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 name would be negative
  // there, compare below 0x20 and have the name refused.
  if (std::any_of(channel.begin(), channel.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return utils::fail("the channel name holds a control character");
  }
  // The name is escaped so that it can only ever name a channel, never change the query.
  return fmt::format(
      "<QueryList><Query Id=\"0\"><Select Path=\"{}\">*</Select></Query></QueryList>",
      xmlEscaped(channel));
}

std::string bookmarkXml(std::string_view channel, std::uint64_t recordId) {
  return fmt::format(
      "<BookmarkList><Bookmark Channel=\"{}\" RecordId=\"{}\" IsCurrent=\"true\"/></BookmarkList>",
      xmlEscaped(channel), recordId);
}

WindowsLogCollector::WindowsLogCollector(platform::EventLog& api, std::string channel,
                                         std::string query)
    : Query(std::move(query)),
      Channel(std::move(channel)),
      RenderBuf(std::make_unique_for_overwrite<std::byte[]>(RENDER_BUFFER_BYTES)),
      api_(api) {
  OutputBuf.reserve(RENDER_BUFFER_BYTES);
  Render = [&api](Handle event, std::span<std::byte> buffer) {
    auto r = api.formatXml(event, buffer);
    // A buffer that is too small is passed back as it is, so that renderInto can grow it and try
    // the fuller format again instead of settling for the plain one.
    if (r.error && !isTooSmall(r)) r = api.renderXml(event, buffer);
    return r;
  };
}

WindowsLogCollector::~WindowsLogCollector() {
  (void)Close();
}

// The members are set only once all three steps have succeeded; every failure closes what was made
// before it, so a failed Open leaves nothing for Close to do. The bookmark is needed only for the
// subscribe call and is closed whichever way that ends. The caller must have closed an earlier
// subscription, since its handles would be overwritten here.
utils::Result<void> WindowsLogCollector::Open(std::uint64_t recordId) {
  auto& log = logs::mavroLogger();
  auto bookmark = api_.createBookmark(bookmarkXml(Channel, recordId));
  if (!bookmark) {
    log.error("Failed to create book mark, error: {}", bookmark.error().message);
    return std::unexpected(errorOf(bookmark.error()));
  }
  auto signal = api_.createSignal();
  if (!signal) {
    log.error("Failed to create event, error: {}", signal.error().message);
    (void)api_.close(*bookmark);
    return std::unexpected(errorOf(signal.error()));
  }
  auto subscription = api_.subscribe(Query, *bookmark, *signal);
  (void)api_.close(*bookmark);
  if (!subscription) {
    log.error("Failed to subscribe, error: {}", subscription.error().message);
    api_.closeSignal(*signal);
    return std::unexpected(errorOf(subscription.error()));
  }
  Subscription = *subscription;
  signal_ = *signal;
  return {};
}

// May be called again, as the destructor does after a normal read: both handles are zeroed even
// when closing fails, so none is closed twice. The error is held back until the signal is closed
// too.
utils::Result<void> WindowsLogCollector::Close() {
  std::optional<EventLogError> err;
  if (Subscription != 0) err = api_.close(Subscription);
  Subscription = 0;
  if (signal_ != 0) api_.closeSignal(signal_);
  signal_ = 0;
  if (err) return std::unexpected(errorOf(*err));
  return {};
}

utils::Result<std::vector<WindowsLogCollector::Handle>> WindowsLogCollector::eventHandles(
    int maxHandles) {
  auto& log = logs::mavroLogger();
  // Each batch that is too large halves the request: 500, 250, 125, 62, 31, 15, 7, 3, 1. After a
  // failure at 1 the next value is 0 and the check below ends the loop with an error, as it does
  // for a maxHandles below 1.
  for (int max = maxHandles;; max /= 2) {
    if (max < 1) return utils::fail("maxHandles must be greater than 0");
    std::vector<Handle> handles(static_cast<std::size_t>(max));
    auto taken = api_.next(Subscription, handles);
    if (taken) {
      handles.resize(*taken);
      return handles;
    }
    log.debug("Failed to event handle, error: {}", taken.error().message);
    const std::uint32_t code = taken.error().code;
    // Both codes count as nothing new to read, which Read logs at debug level only.
    if (code == platform::EVENT_LOG_NO_MORE_ITEMS ||
        code == platform::EVENT_LOG_INVALID_OPERATION) {
      return std::vector<Handle>{};
    }
    if (code != platform::EVENT_LOG_BATCH_TOO_LARGE) return std::unexpected(errorOf(taken.error()));
    if (auto closed = Close(); !closed) {
      log.error("Failed to close windows log collector, error: {}", closed.error().message());
      return std::unexpected(closed.error());
    }
    // The subscription is made anew before the smaller request. It starts after the last parsed
    // event or, when none has been parsed yet, where this read began.
    if (auto opened = Open(LastRecordId != 0 ? LastRecordId : startRecordId_); !opened) {
      log.error("Failed to open windows log collector, error: {}", opened.error().message());
      return std::unexpected(opened.error());
    }
  }
}

EventLog::Rendered WindowsLogCollector::renderInto(Handle event) {
  auto r = Render(event, std::span(RenderBuf.get(), RenderBufSize));
  // Grows the buffer only when the reported need exceeds the present size and stays within the
  // limit, then renders once more. A need of 3 MiB replaces the 2 MiB buffer with one of exactly 3
  // MiB, which later events keep using. If the second render fails too, its result goes back to
  // the caller as it is.
  if (isTooSmall(r) && r.bytes > RenderBufSize && r.bytes <= RENDER_BUFFER_LIMIT) {
    RenderBuf = std::make_unique_for_overwrite<std::byte[]>(r.bytes);
    RenderBufSize = r.bytes;
    r = Render(event, std::span(RenderBuf.get(), RenderBufSize));
  }
  return r;
}

void WindowsLogCollector::closeHandles(const std::vector<Handle>& handles) {
  for (Handle h : handles) (void)api_.close(h);
}

// Returns the events that could be rendered and parsed, in the order of their handles. A failure
// to get handles is logged and gives an empty list, so the caller cannot tell it from a quiet
// channel.
std::vector<ParsedWindowsEvent> WindowsLogCollector::Read() {
  auto& log = logs::mavroLogger();
  auto handles = eventHandles(ReadMaxCount);
  if (!handles) {
    log.error("Failed to read windows os log error: {}", handles.error().message());
    return {};
  }
  if (handles->empty()) {
    log.debug("No newest data return.");
    return {};
  }
  std::vector<ParsedWindowsEvent> events;
  events.reserve(handles->size());
  std::size_t skipped = 0;
  std::uint64_t skippedUpTo = 0;
  for (Handle h : *handles) {
    OutputBuf.clear();
    const auto r = renderInto(h);
    // A render that reports an error but still wrote bytes is tried as well; the parser decides
    // whether the text is usable. Too small a buffer is excluded, because there the byte count is
    // the size needed, not the size written.
    if (!isTooSmall(r) && (!r.error || r.bytes > 0)) {
      appendUtf16le(OutputBuf, std::span(RenderBuf.get(), std::min(r.bytes, RenderBufSize)));
      if (auto parsed = ParseWindowsEventFromXML(OutputBuf)) {
        LastRecordId = parsed->recordId;
        events.push_back(std::move(*parsed));
        continue;
      }
    }
    ++skipped;
    // An event whose id cannot be had leaves the mark at the last skipped one that gave an id. The
    // mark counts only if the whole batch fails: with 11 parsed and 12 and 13 unreadable,
    // LastRecordId stays at 11.
    if (auto id = api_.recordId(h)) skippedUpTo = *id;
  }
  closeHandles(*handles);
  // A batch of nothing but unreadable events would be read again at every tick and hold the
  // channel still for good: the position moves past them instead.
  if (events.empty() && skippedUpTo != 0) {
    log.warn(
        "{} events of channel [{}] could not be rendered or parsed and are skipped, up to "
        "record id {}.",
        skipped, Channel, skippedUpTo);
    LastRecordId = skippedUpTo;
  }
  return events;
}

// Only a failed Open is returned as an error. A failed read leaves WindowsOsLogs empty, and a
// failed close is logged, since the events are already in hand by then.
utils::Result<void> WindowsLogCollector::ReadWindowsOsLogFromRecordId(std::uint64_t recordId) {
  auto& log = logs::mavroLogger();
  startRecordId_ = recordId;
  if (auto opened = Open(recordId); !opened) {
    log.error("Failed to open windows log collector, error: {}", opened.error().message());
    return opened;
  }
  std::vector<ParsedWindowsEvent> events = Read();
  // Events after position 9000 should have higher ids, so a first id of 1 means that numbering
  // began again. A recordId of 0 has no earlier position to compare with. The check only logs; the
  // events are kept either way.
  if (!events.empty() && recordId != 0 && events.front().recordId <= recordId) {
    log.warn(
        "The record ids of channel [{}] went back from {} to {}: the log was cleared, so it "
        "is read from its new start.",
        Channel, recordId, events.front().recordId);
  }
  WindowsOsLogs.clear();
  WindowsOsLogs.reserve(events.size());
  for (auto& e : events) WindowsOsLogs.push_back(std::move(e.record));
  if (auto closed = Close(); !closed) {
    log.error("Failed to close windows log collector, error: {}", closed.error().message());
  }
  return {};
}

utils::Result<std::unique_ptr<WindowsLogCollector>> NewWindowsLogCollector(platform::EventLog* api,
                                                                           std::string channel) {
  if (api == nullptr) return utils::fail("this system has no event log");
  // The query is built while channel still holds the name; it is moved into the collector only at
  // the end.
  auto query = buildQuery(channel);
  if (!query) {
    logs::mavroLogger().error("Failed to build query, error: {}", query.error().message());
    return std::unexpected(query.error());
  }
  return std::make_unique<WindowsLogCollector>(*api, std::move(channel), std::move(*query));
}

}  // namespace agent::mavro::oslog
