/*
 * Wraps the POSIX calls for opening, writing, syncing, renaming and examining files, with errno
 * turned into an error_code where the caller gets a reason. WritableFile owns one descriptor; once
 * closed or moved from it holds none, and then writeAll and sync report bad_file_descriptor while
 * close reports success. A durable replacement takes a fixed order: writeAll and sync on the new
 * file, replaceFile, then syncDirectory on its folder.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fd_stream.h"

namespace agent::platform {
namespace {
std::error_code lastError() {
  return {errno, std::system_category()};
}
}  // namespace

struct WritableFile::Impl {
  int fd = -1;
};

WritableFile::WritableFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<WritableFile, std::error_code> WritableFile::open(const std::string& path,
                                                                OpenMode how, unsigned perm) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; links in
  // earlier parts are still followed. The permissions count only when the file is created, less
  // the umask.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  switch (how) {
    case OpenMode::CreateOrTruncate:
      flags |= O_TRUNC;
      break;
    case OpenMode::CreateNew:
      flags |= O_EXCL;
      break;
    case OpenMode::Append:
      // Replaces the flags instead of adding to them, because this mode is write-only. The kernel
      // puts each write at the current end of the file.
      flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
      break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(lastError());
  return WritableFile(std::make_unique<Impl>(Impl{fd}));
}

WritableFile::WritableFile(WritableFile&& other) noexcept = default;

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    // Overwriting impl_ without this would leak the old descriptor. An error from this close is
    // dropped.
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WritableFile::~WritableFile() {
  close();
}

std::error_code WritableFile::writeAll(std::string_view data) {
  if (!impl_ || impl_->fd < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  // A write may take only part of the data: if 4 of 10 bytes are accepted, the view shrinks to the
  // last 6 and the loop goes on. After an error, the bytes already written stay in the file.
  while (!data.empty()) {
    ssize_t n = ::write(impl_->fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code WritableFile::sync() {
  if (!impl_ || impl_->fd < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  return ::fsync(impl_->fd) == 0 ? std::error_code() : lastError();
}

std::error_code WritableFile::close() {
  if (!impl_ || impl_->fd < 0) return {};
  int fd = impl_->fd;
  // Cleared before the close, so that a second call or the destructor cannot close a number the
  // process has since reused.
  impl_->fd = -1;
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  return ::close(fd) == 0 ? std::error_code() : lastError();
}

std::expected<std::unique_ptr<std::istream>, std::error_code> openForReading(
    const std::string& path) {
  int fd;
  do {
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before the type check
    // below could reject it.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(lastError());
  struct stat st {};
  // Checking the open descriptor rather than the path ties the answer to the very file that will
  // be read. The error is stored now because closing the descriptor could change errno.
  const std::error_code ec = ::fstat(fd, &st) != 0  ? lastError()
                             : !S_ISREG(st.st_mode) ? notRegularFile()
                                                    : std::error_code();
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  // Reads of a regular file never wait anyway; the flag is dropped so nothing depends on it.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<FdStream>(fd);
}

std::error_code replaceFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : lastError();
}

std::error_code syncDirectory(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  std::error_code ec;
  // Some file systems cannot sync a directory and answer EINVAL or ENOTSUP; that counts as
  // success.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) ec = lastError();
  ::close(fd);
  return ec;
}

std::optional<std::int64_t> modificationTimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return clampedNs(st.st_mtim.tv_sec, 1'000'000'000, st.st_mtim.tv_nsec);
}

std::expected<FileStatus, std::error_code> fileStatus(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(lastError());
  FileStatus out;
  out.regular = S_ISREG(st.st_mode);
  out.size = out.regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.mtimeNs = clampedNs(st.st_mtim.tv_sec, 1'000'000'000, st.st_mtim.tv_nsec);
  return out;
}

std::expected<FileSighting, std::error_code> fileSighting(const std::string& path) {
  // Status and identity come from one stat call, so they describe the same file even if the path
  // is replaced meanwhile.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(lastError());
  FileSighting out;
  out.status.regular = S_ISREG(st.st_mode);
  out.status.size = out.status.regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.status.mtimeNs = clampedNs(st.st_mtim.tv_sec, 1'000'000'000, st.st_mtim.tv_nsec);
  const auto ino = static_cast<std::uint64_t>(st.st_ino);
  out.identity = StateOS{ino >> 32, ino & 0xFFFFFFFFu, static_cast<std::uint64_t>(st.st_dev)};
  return out;
}

std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(utf8);
}

std::string utf8Path(const std::filesystem::path& p) {
  return p.string();
}

std::error_code makeFilePrivate(std::FILE* file) {
  if (file == nullptr) return std::make_error_code(std::errc::bad_file_descriptor);
  return ::fchmod(::fileno(file), 0640) == 0 ? std::error_code() : lastError();
}

std::error_code createPrivateDirectories(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path target(dir);
  if (dir.empty() || std::filesystem::is_directory(target, ec)) return {};
  // Missing parents are made first: for /a/b/c with only /a present, /a/b is created and then
  // /a/b/c. The root is its own parent, which the second test catches to end the recursion.
  if (target.has_parent_path() && target.parent_path() != target) {
    if (auto parent = createPrivateDirectories(target.parent_path().string())) return parent;
  }
  // EEXIST covers another process creating the folder since the check above.
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return lastError();
  return {};
}

std::optional<std::string> writableByOthers(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return path + " cannot be examined: " + ec.message();
  const uid_t self = ::geteuid();
  // Each ancestor up to the root is checked too, since whoever can write to a folder can rename or
  // replace what is in it.
  for (std::filesystem::path p = real;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
      return p.string() + " cannot be examined: " + lastError().message();
    if (st.st_uid != 0 && st.st_uid != self) {
      return p.string() + " belongs to user " + std::to_string(st.st_uid);
    }
    // In a sticky folder such as /tmp, users cannot remove or rename entries of others, so a
    // root-owned one may be writable by all.
    const bool stickyRootFolder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid == 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !stickyRootFolder) {
      return p.string() + " is writable by its group or by others";
    }
    if (p == p.root_path() || !p.has_parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace agent::platform
