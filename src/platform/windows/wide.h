#pragma once
// UTF-8 inside the agent, UTF-16 at the Win32 boundary. Internal to the Windows platform layer.
//
// Bytes that are not valid UTF-8 (and unpaired UTF-16 surrogates the other way) become U+FFFD
// rather than failing: callers pass names and texts through, and a replacement character in a
// log line or a not-found path is the honest outcome for input that was never text.
#include <windows.h>

#include <climits>
#include <string>
#include <string_view>

namespace agent::platform::windows {

inline std::wstring toWide(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int inLen = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inLen, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inLen, out.data(), n);
  return out;
}

inline std::string toUtf8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int inLen = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), inLen, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), inLen, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace agent::platform::windows
