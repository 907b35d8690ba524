#pragma once
// UTF-8 inside the agent, UTF-16 at the Win32 boundary. Private copy for the statistics,
// process and child code until the shared conversion header is merged in.
#include <windows.h>

#include <string>
#include <string_view>

namespace agent::platform::win {

// Invalid sequences become U+FFFD rather than failing: these texts are names and messages
// shown to people, never keys that must round-trip.
inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), len, out.data(), n);
  return out;
}

inline std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace agent::platform::win
