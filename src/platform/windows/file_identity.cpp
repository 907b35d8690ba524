#include "platform/file_identity.h"

#include <windows.h>

#include "platform/windows/paths.h"

namespace agent::platform {

// The 64-bit file index is unique on NTFS and FAT; ReFS has 128-bit ids
// (GetFileInformationByHandleEx with FileIdInfo) that this pair can only approximate.
std::optional<StateOS> fileIdentity(const std::string& path) {
  HANDLE h = windows::openForAttributes(path);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return StateOS{info.nFileIndexHigh, info.nFileIndexLow, info.dwVolumeSerialNumber};
}

}  // namespace agent::platform
