#pragma once
// Win32 error codes as the error types of the platform headers. Internal to the Windows layer.
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/windows/wide.h"

namespace agent::platform::windows {

// The system's message text for a Win32 error code, without the trailing line break, followed by
// the code ("Access is denied. (5)"); "Win32 error N" when the system has no text for it.
inline std::string errorMessage(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text(buf ? buf : L"", n);
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  const std::string number = std::to_string(code);
  if (text.empty()) return "Win32 error " + number;
  return toUtf8(text) + " (" + number + ")";
}

// GetLastError() as text; read it before any other call can overwrite it.
inline std::string lastErrorMessage() {
  return errorMessage(::GetLastError());
}

// GetLastError() in the system category: libstdc++ maps the Win32 codes onto std::errc there, so
// `ec == std::errc::file_exists` holds for ERROR_FILE_EXISTS as it does for EEXIST on Linux.
inline std::error_code lastErrorCode() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

}  // namespace agent::platform::windows
