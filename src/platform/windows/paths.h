#pragma once
// Agent paths (UTF-8) as Win32 paths. Internal to the Windows platform layer.
#include <windows.h>

#include <string>

#include "platform/windows/wide.h"

namespace agent::platform::windows {

// The UTF-16 form of `path` for the W file functions. A path whose full form would reach the
// MAX_PATH limit gets the extended-length prefix ("\\?\C:\..." or "\\?\UNC\server\share\..."),
// which lifts the limit without the process-wide long-path opt-in; since that prefix also turns
// off the system's normalisation, the prefixed form is the normalised full path. Shorter paths
// are passed as given, so they keep the system's usual meaning.
inline std::wstring win32Path(const std::string& path) {
  std::wstring w = toWide(path);
  if (w.empty() || w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return w;
  DWORD need = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (need == 0) return w;
  std::wstring full(need, L'\0');
  DWORD got = ::GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return w;
  full.resize(got);
  // CreateDirectoryW's limit (MAX_PATH less room for an 8.3 name) is the lowest of the family.
  if (full.size() < MAX_PATH - 12) return w;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Opens `path` for reading its attributes only, following links, directories included; every
// sharing mode is granted so a writer or a rotation is never disturbed. INVALID_HANDLE_VALUE with
// GetLastError() set on failure.
inline HANDLE openForAttributes(const std::string& path) {
  return ::CreateFileW(win32Path(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace agent::platform::windows
