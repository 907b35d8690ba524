#pragma once
// The SysResult error texts of the statistics, process and child code: what failed, then the
// system's message.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/windows/win_error.h"

namespace agent::platform::windows {

// "what: message (code)"
inline std::string osError(std::string_view what, DWORD code) {
  std::string out(what);
  out += ": ";
  out += errorMessage(code);
  return out;
}

}  // namespace agent::platform::windows
