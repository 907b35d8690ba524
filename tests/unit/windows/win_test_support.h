#pragma once
// Support for the Windows platform tests, independent of the code under test: a private
// temporary folder with paths of any length (created and removed through extended-length "\\?\"
// paths, so a tree deeper than MAX_PATH is cleaned up too), whole-file reads, and whether the
// tests run under Wine, for the few checks Wine cannot answer.
#include <windows.h>

#include <random>
#include <string>

#include "platform/windows/wide.h"

namespace wintest {

using agent::platform::windows::toUtf8;
using agent::platform::windows::toWide;

inline std::wstring extended(const std::wstring& full) {
  return full.starts_with(L"\\\\?\\") ? full : L"\\\\?\\" + full;
}

inline void removeTree(const std::wstring& dir) {
  WIN32_FIND_DATAW entry{};
  HANDLE find = ::FindFirstFileW(extended(dir + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = dir + L"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeTree(path);
      } else {
        ::SetFileAttributesW(extended(path).c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(extended(path).c_str());
      }
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(extended(dir).c_str());
}

class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, base);
    std::random_device rd;
    dir_ =
        std::wstring(base) + L"agent-win-" + std::to_wstring(rd()) + L"-" + std::to_wstring(rd());
    ::CreateDirectoryW(extended(dir_).c_str(), nullptr);
  }
  ~TempDir() { removeTree(dir_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::wstring& wide() const { return dir_; }
  std::string str() const { return toUtf8(dir_); }
  // `relative` (UTF-8, "\" separated) under the folder, its parent folders created.
  std::string file(const std::string& relative) const {
    std::wstring path = dir_ + L"\\" + toWide(relative);
    for (auto at = path.find(L'\\', dir_.size() + 1); at != std::wstring::npos;
         at = path.find(L'\\', at + 1))
      ::CreateDirectoryW(extended(path.substr(0, at)).c_str(), nullptr);
    return toUtf8(path);
  }

 private:
  std::wstring dir_;
};

// The whole content of a file, read through an extended-length path; "" when missing.
inline std::string readFile(const std::string& path) {
  HANDLE h = ::CreateFileW(extended(toWide(path)).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  ::CloseHandle(h);
  return out;
}

// Wine's ntdll exports its version; Windows' does not.
inline bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline bool exists(const std::string& path) {
  return ::GetFileAttributesW(extended(toWide(path)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace wintest
