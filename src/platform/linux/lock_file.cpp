#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace agent::platform {
namespace {

std::error_code lastError() {
  return {errno, std::system_category()};
}

class LinuxLockedFile final : public LockedFile {
 public:
  explicit LinuxLockedFile(int fd) : fd_(fd) {}
  ~LinuxLockedFile() override { ::close(fd_); }
  LinuxLockedFile(const LinuxLockedFile&) = delete;
  LinuxLockedFile& operator=(const LinuxLockedFile&) = delete;

  std::error_code replaceContent(std::string_view text) override {
    // Written over the old text first and cut after, so a reader never meets an empty file
    // where a shorter id replaces a longer one (it may meet a mix, which reads as no valid id).
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return lastError();
      }
      done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) return lastError();
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<LockedFile>, std::error_code> LockedFile::tryLock(
    const std::string& path, unsigned perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(lastError());
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return nullptr;
    return std::unexpected(std::error_code(err, std::system_category()));
  }
  return std::make_unique<LinuxLockedFile>(fd);
}

}  // namespace agent::platform
