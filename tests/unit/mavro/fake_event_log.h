#pragma once
// An event log in memory, standing in for the system's: one channel of hand-made event XML,
// bookmarks and pull subscriptions with the system's semantics as the reader relies on them,
// failures on demand, and a count of every handle still open.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_log.h"

namespace testsupport {

struct FakeEvent {
  std::uint64_t id = 0;
  std::string xml;            // the event XML without rendering information
  std::string renderingInfo;  // the <RenderingInfo> element its publisher formats
  bool publisherFormats = true;
  // Set: what rendering yields instead of `xml` as UTF-16 (for text that is not valid UTF-16).
  std::optional<std::string> rawUtf16;
};

class FakeEventLog final : public agent::platform::EventLog {
 public:
  using Error = agent::platform::EventLogError;

  std::vector<FakeEvent> events;  // the channel, oldest first
  // Failures on demand.
  std::optional<Error> bookmarkError, signalError, subscribeError;
  std::size_t transportLimit = SIZE_MAX;  // a batch larger than this fails as too large
  // What the reader asked.
  std::vector<std::string> bookmarks;   // the XML of every bookmark made
  std::vector<std::size_t> batchSizes;  // every batch asked of next()
  std::size_t formatCalls = 0, renderCalls = 0;
  std::vector<std::size_t> renderBufferSizes;  // the buffer size of every format or render

  std::size_t openHandles() const { return handles_.size(); }

  std::expected<Handle, Error> createBookmark(std::string_view xml) override {
    if (bookmarkError) return std::unexpected(*bookmarkError);
    bookmarks.emplace_back(xml);
    const auto at = xml.find("RecordId=\"");
    std::uint64_t id = 0;
    if (at != std::string_view::npos) id = std::stoull(std::string(xml.substr(at + 10)));
    return add({Kind::Bookmark, id});
  }
  std::expected<Handle, Error> createSignal() override {
    if (signalError) return std::unexpected(*signalError);
    return add({Kind::Signal, 0});
  }
  std::expected<Handle, Error> subscribe(std::string_view query, Handle bookmark,
                                         Handle signal) override {
    queries.emplace_back(query);
    if (subscribeError) return std::unexpected(*subscribeError);
    if (!is(bookmark, Kind::Bookmark) || !is(signal, Kind::Signal))
      return std::unexpected(invalid());
    // After the bookmarked event; when it is gone (the log was cleared) from the oldest event.
    const std::uint64_t after = handles_[bookmark].value;
    std::size_t pos = 0;
    while (pos < events.size() && events[pos].id <= after) ++pos;
    if (pos == events.size() && std::none_of(events.begin(), events.end(),
                                             [&](const FakeEvent& e) { return e.id == after; })) {
      pos = 0;
    }
    return add({Kind::Subscription, pos});
  }
  std::expected<std::size_t, Error> next(Handle subscription, std::span<Handle> out) override {
    if (!is(subscription, Kind::Subscription)) return std::unexpected(invalid());
    batchSizes.push_back(out.size());
    if (out.size() > transportLimit) {
      return std::unexpected(Error{agent::platform::EVENT_LOG_BATCH_TOO_LARGE, "bound"});
    }
    std::uint64_t& pos = handles_[subscription].value;
    if (pos >= events.size()) {
      return std::unexpected(Error{agent::platform::EVENT_LOG_NO_MORE_ITEMS, "no more items"});
    }
    std::size_t n = 0;
    for (; n < out.size() && pos < events.size(); ++n, ++pos) out[n] = add({Kind::Event, pos});
    return n;
  }
  Rendered formatXml(Handle event, std::span<std::byte> buffer) override {
    ++formatCalls;
    renderBufferSizes.push_back(buffer.size());
    if (!is(event, Kind::Event)) return {0, invalid()};
    const FakeEvent& e = events[handles_[event].value];
    if (!e.publisherFormats) return {0, Error{15027, "the message resource is not present"}};
    std::string xml = e.xml;
    xml.insert(xml.rfind("</Event>"), e.renderingInfo);
    return copy(e.rawUtf16 ? *e.rawUtf16 : utf16(xml), buffer);
  }
  Rendered renderXml(Handle event, std::span<std::byte> buffer) override {
    ++renderCalls;
    renderBufferSizes.push_back(buffer.size());
    if (!is(event, Kind::Event)) return {0, invalid()};
    const FakeEvent& e = events[handles_[event].value];
    return copy(e.rawUtf16 ? *e.rawUtf16 : utf16(e.xml), buffer);
  }
  std::expected<std::uint64_t, Error> recordId(Handle event) override {
    if (!is(event, Kind::Event)) return std::unexpected(invalid());
    return events[handles_[event].value].id;
  }
  std::optional<Error> close(Handle handle) override {
    if (!handles_.contains(handle) || handles_[handle].kind == Kind::Signal) return invalid();
    handles_.erase(handle);
    return std::nullopt;
  }
  void closeSignal(Handle signal) override {
    if (is(signal, Kind::Signal)) handles_.erase(signal);
  }

  std::vector<std::string> queries;

  // `text` as UTF-16LE bytes with the terminating NUL the system writes.
  static std::string utf16(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      char32_t cp = c;
      std::size_t len = 1;
      if (c >= 0xF0) {
        cp = c & 0x07, len = 4;
      } else if (c >= 0xE0) {
        cp = c & 0x0F, len = 3;
      } else if (c >= 0xC0) {
        cp = c & 0x1F, len = 2;
      }
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
      i += len;
      auto unit = [&](char32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
      };
      if (cp >= 0x10000) {
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        unit(cp);
      }
    }
    out += std::string(2, '\0');
    return out;
  }

 private:
  enum class Kind { Bookmark, Signal, Subscription, Event };
  struct Entry {
    Kind kind;
    std::uint64_t value;  // bookmark: record id; subscription: next position; event: index
  };

  static Error invalid() { return Error{6, "The handle is invalid. (6)"}; }
  bool is(Handle h, Kind k) const {
    auto it = handles_.find(h);
    return it != handles_.end() && it->second.kind == k;
  }
  Handle add(Entry e) {
    handles_.emplace(++last_, e);
    return last_;
  }
  static Rendered copy(const std::string& bytes, std::span<std::byte> buffer) {
    if (bytes.size() > buffer.size()) {
      return {bytes.size(), Error{agent::platform::EVENT_LOG_INSUFFICIENT_BUFFER, "too small"}};
    }
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    return {bytes.size(), std::nullopt};
  }

  std::map<Handle, Entry> handles_;
  Handle last_ = 0;
};

}  // namespace testsupport
