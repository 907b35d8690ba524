#pragma once
// Another process's command line, read two ways: the system's own query (Windows 8.1 and
// later, needs only limited query rights) and its process environment block, read from its
// memory (every version; needs the right to read that memory). Internal to the process code;
// declared here so tests can drive each way on its own.
#include <windows.h>

#include <string>

#include "platform/sysstats.h"

namespace agent::platform::windows {

// The error of commandLineByQuery() where the system does not know that query.
inline constexpr const char* QUERY_UNSUPPORTED = "command-line query unsupported";

// Through ProcessCommandLineInformation.
SysResult<std::wstring> commandLineByQuery(HANDLE process);

// Through the process environment block; `process` needs PROCESS_QUERY_LIMITED_INFORMATION and
// PROCESS_VM_READ. Empty for a process without one (the System process).
SysResult<std::wstring> commandLineFromPeb(HANDLE process);

// The first way, and the second where the first is unsupported.
SysResult<std::wstring> commandLine(HANDLE process);

}  // namespace agent::platform::windows
