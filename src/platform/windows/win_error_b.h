#pragma once
// Win32 error codes as the text the platform headers hand out. Private to the statistics,
// process and child code until merged with the other Windows files' error helper.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/windows/wide_b.h"

namespace agent::platform::win {

// The system's message for `code`, without the trailing line break; the number when the
// system has no message for it.
inline std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring_view msg(buf ? buf : L"", buf ? n : 0);
  while (!msg.empty() &&
         (msg.back() == L'\n' || msg.back() == L'\r' || msg.back() == L' ' || msg.back() == L'.')) {
    msg.remove_suffix(1);
  }
  std::string out = msg.empty() ? "error " + std::to_string(code) : narrow(msg);
  if (buf) ::LocalFree(buf);
  return out;
}

// "what: message"
inline std::string osError(std::string_view what, DWORD code) {
  std::string out(what);
  out += ": ";
  out += errorText(code);
  return out;
}

}  // namespace agent::platform::win
