#pragma once
// A file's identity independent of its name, so a renamed (rotated) file is still recognised.
// On Linux: Vol = device, IdxHi/IdxLo = high and low 32 bits of the inode. On Windows: the volume
// serial number and file index of GetFileInformationByHandle.
#include <cstdint>
#include <optional>
#include <string>

namespace agent::platform {

struct StateOS {
  std::uint64_t IdxHi = 0;
  std::uint64_t IdxLo = 0;
  std::uint64_t Vol = 0;
  bool operator==(const StateOS&) const = default;
};

// Empty when the file cannot be examined.
std::optional<StateOS> fileIdentity(const std::string& path);

}  // namespace agent::platform
