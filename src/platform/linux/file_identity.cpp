/*
 * Stats the path, following symbolic links, and splits the inode number into high and low 32-bit
 * halves beside the device number.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

namespace agent::platform {

std::optional<StateOS> fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ino = static_cast<std::uint64_t>(st.st_ino);
  return StateOS{ino >> 32, ino & 0xFFFFFFFFu, static_cast<std::uint64_t>(st.st_dev)};
}

}  // namespace agent::platform
