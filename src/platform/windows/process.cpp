#include "platform/process.h"

#include <windows.h>
// tlhelp32.h and shellapi.h need the types of windows.h first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "platform/windows/wide.h"

namespace agent::platform {
namespace {

using windows::toUtf8;
using windows::toWide;

std::string& argv0Storage() {
  static std::string s;
  return s;
}

// main() receives its arguments in the ANSI code page, which cannot hold every file name; the
// wide command line can. When `given` is the ANSI form of the real first word, its UTF-8 form is
// used instead; any other value (a test's, say) is kept as given.
std::string utf8Argv0(const char* given) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv) return given;
  std::string result = given;
  if (argc > 0) {
    const std::wstring first = argv[0];
    const int n = ::WideCharToMultiByte(CP_ACP, 0, first.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n > 0) {
      std::string ansi(static_cast<std::size_t>(n), '\0');
      ::WideCharToMultiByte(CP_ACP, 0, first.c_str(), -1, ansi.data(), n, nullptr, nullptr);
      ansi.resize(static_cast<std::size_t>(n - 1));
      if (ansi == given) result = toUtf8(first);
    }
  }
  ::LocalFree(argv);
  return result;
}

// Calls `fill(buffer, capacity)`, which returns the length written (without the NUL) or the
// capacity needed, growing the buffer until the text fits; empty on failure.
template <typename Fill>
std::wstring growingRead(Fill fill) {
  std::wstring buf(MAX_PATH, L'\0');
  for (int round = 0; round < 8; ++round) {
    const DWORD n = fill(buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(std::max<std::size_t>(n + 1, buf.size() * 2));
  }
  return {};
}

}  // namespace

void setArgv0(const char* a) {
  // The agent's output must be exact bytes, and mingw's runtime opens standard output and error
  // in text mode ("\n" written as "\r\n"). This runs first thing in main, before anything is
  // written, so it is the place to switch both to binary once. A stream that is not open (a
  // service has none) is left alone: _setmode on a bad descriptor reports an invalid parameter.
  for (FILE* stream : {stdout, stderr}) {
    const int fd = _fileno(stream);
    if (fd >= 0) _setmode(fd, _O_BINARY);
  }
  argv0Storage() = a ? utf8Argv0(a) : "";
}

const std::string& argv0() {
  return argv0Storage();
}

std::string executablePath() {
  // GetModuleFileNameW returns the capacity (and ERROR_INSUFFICIENT_BUFFER) when the path is cut.
  return toUtf8(growingRead([](wchar_t* buf, DWORD cap) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, cap);
    return n == cap ? cap : n;
  }));
}

std::string currentWorkingDirectory() {
  return toUtf8(
      growingRead([](wchar_t* buf, DWORD cap) { return ::GetCurrentDirectoryW(cap, buf); }));
}

// GetFullPathNameW joins a relative path to the working directory and resolves "." and ".."
// lexically, as the Linux version does, with the separators made "\".
std::string absolutePath(const std::string& path) {
  if (path.empty()) return {};
  const std::wstring w = toWide(path);
  return toUtf8(growingRead(
      [&w](wchar_t* buf, DWORD cap) { return ::GetFullPathNameW(w.c_str(), cap, buf, nullptr); }));
}

// The process heap is already shared by every thread.
void useOneHeap() {}

int processId() {
  return static_cast<int>(::GetCurrentProcessId());
}

// A thread snapshot lists the threads of every process; ours are picked out by owner.
int threadCount() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = ::GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snap, &entry); more; more = ::Thread32Next(snap, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
    entry.dwSize = sizeof entry;
  }
  ::CloseHandle(snap);
  return count;
}

// The process environment (what GetEnvironmentVariableW reads and children inherit) is the one
// of record; it can hold an empty value, which "TZ set but empty" needs.
std::optional<std::string> getEnv(const char* name) {
  if (!name || !*name) return std::nullopt;
  const std::wstring wname = toWide(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD need = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (need == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  for (int round = 0; round < 4; ++round) {  // another thread may grow the value meanwhile
    std::wstring value(need, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), need);
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < need) {
      value.resize(n);
      return toUtf8(value);
    }
    need = n;
  }
  return std::nullopt;
}

bool setEnv(const char* name, const std::string& value) {
  if (!name || !*name || std::string_view(name).find('=') != std::string_view::npos) return false;
  const std::wstring wname = toWide(name);
  const std::wstring wvalue = toWide(value);
  // The C runtime keeps a copy of its own for getenv(); it is updated first because _wputenv_s
  // with an empty value removes the variable from both copies. The process environment is set
  // last, so it holds an empty value as given.
  _wputenv_s(wname.c_str(), wvalue.c_str());
  return ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()) != 0;
}

// TerminateProcess rather than ExitProcess: ExitProcess still runs the DLL and TLS detach
// callbacks, which can take locks another (now stopped) thread held.
void exitNow(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));  // only if the call above returned
}

}  // namespace agent::platform
