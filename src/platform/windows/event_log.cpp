/*
 * Reads the Windows event log through the Evt API behind the EventLog interface, passing system
 * handles as opaque Handle values. Control runs from a bookmark and a signal to subscribe(), then
 * next() fetches batches of events that formatXml(), renderXml() and recordId() turn into text or
 * numbers. Handles given out belong to the caller, who returns them through close() or
 * closeSignal(). One render context, one value buffer and a cache of publisher metadata are shared
 * between calls and guarded by a mutex.
 */
#include "platform/event_log.h"

#include <windows.h>
#include <winevt.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/wide.h"
#include "platform/windows/win_error.h"

namespace agent::platform {
namespace {

using windows::errorMessage;
using windows::toWide;

// The code is read before errorMessage() runs, since calls made there could overwrite the thread's
// last error.
EventLogError lastError() {
  const DWORD code = ::GetLastError();
  return EventLogError{code, errorMessage(code)};
}

EVT_HANDLE evt(EventLog::Handle h) {
  return reinterpret_cast<EVT_HANDLE>(h);
}

EventLog::Handle handleOf(void* h) {
  return reinterpret_cast<EventLog::Handle>(h);
}

// Publishers whose metadata is kept open between events: opening one loads its resource files.
// Bounded: past the cap every handle is closed and the cache starts over.
constexpr std::size_t kPublisherCacheCap = 64;

class WindowsEventLog final : public EventLog {
 public:
  // Closes just what the object keeps for itself; events, bookmarks, subscriptions and signals are
  // not tracked here.
  ~WindowsEventLog() override {
    for (auto& [name, h] : publishers_) ::EvtClose(h);
    if (systemContext_) ::EvtClose(systemContext_);
  }

  std::expected<Handle, EventLogError> createBookmark(std::string_view bookmarkXml) override {
    EVT_HANDLE h = ::EvtCreateBookmark(toWide(bookmarkXml).c_str());
    if (!h) return std::unexpected(lastError());
    return handleOf(h);
  }

  std::expected<Handle, EventLogError> createSignal() override {
    // Manual reset and initially signalled: the first wait passes at once, so events already in
    // the log are fetched without waiting for a new one.
    HANDLE h = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (!h) return std::unexpected(lastError());
    return handleOf(h);
  }

  std::expected<Handle, EventLogError> subscribe(std::string_view queryXml, Handle bookmark,
                                                 Handle signal) override {
    // A signal and no callback make this a pull subscription: the system sets the signal and the
    // caller collects with next(). The channel argument is null because the query XML names the
    // channels.
    EVT_HANDLE h =
        ::EvtSubscribe(nullptr, reinterpret_cast<HANDLE>(signal), nullptr, toWide(queryXml).c_str(),
                       evt(bookmark), nullptr, nullptr, EvtSubscribeStartAfterBookmark);
    if (!h) return std::unexpected(lastError());
    return handleOf(h);
  }

  std::expected<std::size_t, EventLogError> next(Handle subscription,
                                                 std::span<Handle> out) override {
    std::vector<EVT_HANDLE> got(out.size());
    DWORD returned = 0;
    // The zero timeout makes this a poll. Having no more events also comes back as a failure, so
    // callers must tell that code from real errors; `out` is then untouched.
    if (!::EvtNext(evt(subscription), static_cast<DWORD>(got.size()), got.data(), 0, 0,
                   &returned)) {
      return std::unexpected(lastError());
    }
    for (DWORD i = 0; i < returned; ++i) out[i] = handleOf(got[i]);
    return returned;
  }

  Rendered formatXml(Handle event, std::span<std::byte> buffer) override {
    auto provider = providerName(event);
    if (!provider) return Rendered{0, provider.error()};
    EVT_HANDLE metadata = publisher(*provider);
    if (!metadata) return Rendered{0, lastError()};
    // EvtFormatMessage counts in characters while Rendered counts in bytes, hence the conversion
    // both ways: a 4096-byte buffer is offered as 2048 characters, and 1500 used are reported as
    // 3000 bytes.
    const DWORD chars = static_cast<DWORD>(buffer.size() / sizeof(wchar_t));
    DWORD used = 0;  // in characters
    if (!::EvtFormatMessage(metadata, evt(event), 0, 0, nullptr, EvtFormatMessageXml, chars,
                            reinterpret_cast<LPWSTR>(buffer.data()), &used)) {
      // The size goes out with the error, so that after a too-small buffer the caller can learn
      // how much to provide.
      return Rendered{used * sizeof(wchar_t), lastError()};
    }
    return Rendered{used * sizeof(wchar_t), std::nullopt};
  }

  Rendered renderXml(Handle event, std::span<std::byte> buffer) override {
    DWORD used = 0;  // in bytes
    DWORD count = 0;
    if (!::EvtRender(nullptr, evt(event), EvtRenderEventXml, static_cast<DWORD>(buffer.size()),
                     buffer.data(), &used, &count)) {
      return Rendered{used, lastError()};
    }
    return Rendered{used, std::nullopt};
  }

  std::expected<std::uint64_t, EventLogError> recordId(Handle event) override {
    // Held until the value is copied out, because the variants live in the shared values_ buffer.
    std::lock_guard lock(mu_);
    auto values = systemValues(event);
    if (!values) return std::unexpected(values.error());
    const EVT_VARIANT& v = (*values)[EvtSystemEventRecordId];
    if (v.Type != EvtVarTypeUInt64) return std::unexpected(EventLogError{ERROR_NOT_FOUND, ""});
    return v.UInt64Val;
  }

  std::optional<EventLogError> close(Handle handle) override {
    if (handle == 0 || ::EvtClose(evt(handle))) return std::nullopt;
    return lastError();
  }

  void closeSignal(Handle signal) override {
    if (signal != 0) ::CloseHandle(reinterpret_cast<HANDLE>(signal));
  }

 private:
  // The event's system properties, rendered into values_ (valid until the next call).
  std::expected<const EVT_VARIANT*, EventLogError> systemValues(Handle event) {
    if (!systemContext_) {
      systemContext_ = ::EvtCreateRenderContext(0, nullptr, EvtRenderContextSystem);
      if (!systemContext_) return std::unexpected(lastError());
    }
    // The second attempt uses the size the first one asked for: if 4096 bytes fall short and 6000
    // are needed, values_ grows to 6000 and stays so for later events.
    for (int attempt = 0; attempt < 2; ++attempt) {
      DWORD used = 0;
      DWORD count = 0;
      if (::EvtRender(systemContext_, evt(event), EvtRenderEventValues,
                      static_cast<DWORD>(values_.size()), values_.data(), &used, &count)) {
        if (count <= EvtSystemEventRecordId) break;
        return reinterpret_cast<const EVT_VARIANT*>(values_.data());
      }
      if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(lastError());
      values_.resize(used);
    }
    return std::unexpected(EventLogError{ERROR_NOT_FOUND, errorMessage(ERROR_NOT_FOUND)});
  }

  std::expected<std::wstring, EventLogError> providerName(Handle event) {
    std::lock_guard lock(mu_);
    auto values = systemValues(event);
    if (!values) return std::unexpected(values.error());
    const EVT_VARIANT& v = (*values)[EvtSystemProviderName];
    if (v.Type != EvtVarTypeString || v.StringVal == nullptr) {
      return std::unexpected(EventLogError{ERROR_NOT_FOUND, errorMessage(ERROR_NOT_FOUND)});
    }
    // Copied because StringVal points into values_, which the next render overwrites.
    return std::wstring(v.StringVal);
  }

  // The publisher's metadata (language 0: the system's), or null with the error set.
  EVT_HANDLE publisher(const std::wstring& name) {
    // std::mutex is not recursive, so formatXml() calls providerName() and this in turn without
    // holding the lock itself.
    std::lock_guard lock(mu_);
    if (auto it = publishers_.find(name); it != publishers_.end()) return it->second;
    EVT_HANDLE h = ::EvtOpenPublisherMetadata(nullptr, name.c_str(), nullptr, 0, 0);
    // A failed open is not cached, so the next event of that publisher tries again.
    if (!h) return nullptr;
    if (publishers_.size() >= kPublisherCacheCap) {
      for (auto& [n, old] : publishers_) ::EvtClose(old);
      publishers_.clear();
    }
    publishers_.emplace(name, h);
    return h;
  }

  std::mutex mu_;
  EVT_HANDLE systemContext_ = nullptr;
  std::vector<BYTE> values_ = std::vector<BYTE>(4096);
  std::map<std::wstring, EVT_HANDLE> publishers_;
};

}  // namespace

// Built on the first call and owned here; callers must not delete it.
EventLog* systemEventLog() {
  static WindowsEventLog log;
  return &log;
}

}  // namespace agent::platform
