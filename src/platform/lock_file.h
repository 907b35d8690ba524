#pragma once
// A file held under an exclusive lock for as long as its object lives, and by the system for no
// longer than the process: however the process ends, the lock goes with it. The lock is the
// file's own (flock on Linux; on Windows a byte range far past any content, so other processes
// can still read the file), never its presence or its text, so a file left behind is no lock.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace agent::platform {

class LockedFile {
 public:
  // Opens `path`, creating it with permission bits `perm` (less the process mask) when missing,
  // and takes the lock without waiting. Null when another open of the file holds it (in this
  // process or another); an error when the file cannot be opened or locked at all. The handle
  // is not inherited by child processes.
  static std::expected<std::unique_ptr<LockedFile>, std::error_code> tryLock(
      const std::string& path, unsigned perm);

  virtual ~LockedFile() = default;  // releases the lock
  // Makes `text` the whole content of the file.
  virtual std::error_code replaceContent(std::string_view text) = 0;
};

}  // namespace agent::platform
