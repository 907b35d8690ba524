#include "platform/lock_file.h"

#include <windows.h>

#include "platform/windows/paths.h"
#include "platform/windows/win_error.h"

namespace agent::platform {
namespace {

// Locks on Windows are mandatory for the bytes they cover: locking the content would keep every
// other process from reading the owner's id. A range no file reaches is locked instead.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFF;

class WinLockedFile final : public LockedFile {
 public:
  explicit WinLockedFile(HANDLE h) : handle_(h) {}
  ~WinLockedFile() override { ::CloseHandle(handle_); }
  WinLockedFile(const WinLockedFile&) = delete;
  WinLockedFile& operator=(const WinLockedFile&) = delete;

  std::error_code replaceContent(std::string_view text) override {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(handle_, zero, nullptr, FILE_BEGIN)) return windows::lastErrorCode();
    std::size_t done = 0;
    while (done < text.size()) {
      DWORD n = 0;
      if (!::WriteFile(handle_, text.data() + done, static_cast<DWORD>(text.size() - done), &n,
                       nullptr)) {
        return windows::lastErrorCode();
      }
      done += n;
    }
    if (!::SetEndOfFile(handle_)) return windows::lastErrorCode();
    return {};
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::expected<std::unique_ptr<LockedFile>, std::error_code> LockedFile::tryLock(
    const std::string& path, unsigned) {
  // Not inheritable, so no child process can keep the lock alive past the agent.
  HANDLE h = ::CreateFileW(windows::win32Path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(windows::lastErrorCode());
  OVERLAPPED at{};
  at.OffsetHigh = LOCK_OFFSET_HIGH;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return nullptr;
    return std::unexpected(std::error_code(static_cast<int>(err), std::system_category()));
  }
  return std::make_unique<WinLockedFile>(h);
}

}  // namespace agent::platform
