#pragma once
// The identifiers under which per-process and per-command-line metrics are reported.
#include <string>
#include <string_view>

namespace agent::kymo::collectors {

// Lower-case hex MD5 of the name followed by the decimal PID ("agent.exe" and 42 hash
// "agent.exe42").
std::string GenerateHashID(std::string_view pname, int pid);

// Lower-case hex MD5 of `text`.
std::string GenerateHashIDByPname(std::string_view text);

}  // namespace agent::kymo::collectors
