/*
 * Move-only ownership of a kernel handle, with null as the single empty state:
 * INVALID_HANDLE_VALUE is folded into null on the way in, so one bool test covers both Win32
 * failure values.
 */
#pragma once
// An owned Win32 handle, closed with the object.
#include <windows.h>

#include <utility>

namespace agent::platform::windows {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    // The source is emptied before the old handle is closed, so two objects never own the same
    // one.
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace agent::platform::windows
