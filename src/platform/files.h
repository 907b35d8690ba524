#pragma once
// File operations whose details belong to the operating system: permission bits at creation,
// forcing data to the disk, replacing a file in one step, modification times to the nanosecond.
// Errors come back as std::error_code in the system category.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_identity.h"

namespace agent::platform {

enum class OpenMode {
  CreateOrTruncate,  // create when missing, else cut to zero length
  CreateNew,         // create; fail with "file exists" when the path is taken
  Append,            // create when missing; every write goes to the end, even with other writers
};

// A file open for reading and writing; closed when destroyed. Move-only. Where the system can,
// the open refuses a symbolic link in the last place of the path, so a link planted where a state
// file goes cannot turn the write onto another file.
class WritableFile {
 public:
  // `perm` holds permission bits (for example 0600) applied, less the process mask, only when
  // the file is created; an existing file keeps its bits.
  static std::expected<WritableFile, std::error_code> open(const std::string& path, OpenMode how,
                                                           unsigned perm);

  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&& other) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile();

  // Writes every byte (short writes and interruptions are resumed).
  std::error_code writeAll(std::string_view data);
  // Forces the written data to stable storage.
  std::error_code sync();
  // Closes now; a failure here can mean data was not written.
  std::error_code close();

 private:
  struct Impl;  // the system's handle
  explicit WritableFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;  // empty once moved from
};

// Makes an open file of the agent's own private: on POSIX mode 0640 (owner and group may read),
// on Windows a protected DACL granting SYSTEM and the administrators full control, nobody else.
std::error_code makeFilePrivate(std::FILE* file);

// Creates `dir` and its missing parents; each folder created here is private (POSIX 0750, less
// the process mask; on Windows the DACL of makeFilePrivate). Existing folders are left as they are.
std::error_code createPrivateDirectories(const std::string& dir);

// Why someone other than the agent's own account and the administrators could change `path` (a
// file the agent runs or trusts), or nothing when no one else can. The file, with symbolic links
// resolved, and every folder above it up to the root are examined. POSIX: each must belong to
// root or to the agent's user and be writable by neither group nor others, except a folder owned
// by root with the sticky bit (such as /tmp), where others cannot replace what they do not own.
// Windows: each must be owned by the agent's account, SYSTEM or the administrators, and its DACL
// may grant write access to no one else. A path that cannot be examined is reported too.
std::optional<std::string> writableByOthers(const std::string& path);

// Opens a file the agent collects, for reading only. The open never waits (a FIFO without a writer
// would block it for good), and it succeeds only when what it opened is a regular file, a
// symbolic link followed: the check is made on the opened handle, so a path swapped between a
// look and the open cannot slip through. On Windows the file is shared for reading, writing and
// deleting, so the application can still rotate or delete its log while the agent reads it.
// Anything else fails with notRegularFile().
std::expected<std::unique_ptr<std::istream>, std::error_code> openForReading(
    const std::string& path);

// The error for a path that is not a regular file (a directory, a FIFO, a device, a socket).
inline std::error_code notRegularFile() {
  class Category : public std::error_category {
   public:
    const char* name() const noexcept override { return "file kind"; }
    std::string message(int) const override { return "not a regular file"; }
  };
  static const Category category;
  return {1, category};
}

// Renames `from` to `to` in one step, replacing `to` when it exists. Both must be on the same
// volume. Readers see the old or the new file, never a mix. On Windows, where another process
// (a virus scanner, an indexer, a backup tool) holding `to` open can make the rename fail, the
// rename has POSIX semantics where the system offers them (an open `to` is replaced all the
// same), and sharing and access failures are retried for up to 10 seconds.
std::error_code replaceFile(const std::string& from, const std::string& to);

// Makes a rename inside `dir` durable. Best effort: file systems that cannot sync a directory
// report success.
std::error_code syncDirectory(const std::string& dir);

// A UTF-8 path in the file system's own form, and back. Paths are UTF-8 inside the agent; on
// Windows the file system's form is UTF-16, and a std::string handed to a file stream or to
// std::filesystem would be read in the system's code page, naming another file (or none) as soon
// as the path holds a non-ASCII character. Every file stream and std::filesystem call on a path
// the agent holds goes through these.
std::filesystem::path fsPath(std::string_view utf8);
std::string utf8Path(const std::filesystem::path& p);

// `count` steps of `stepNs` nanoseconds after 1970-01-01 plus `extraNs`, held to the range of a
// signed 64-bit count (the years 1678 to 2262): a file dated far ahead or back reads as the
// nearest end of the range instead of overflowing.
inline std::int64_t clampedNs(std::int64_t count, std::int64_t stepNs, std::int64_t extraNs = 0) {
  std::int64_t product = 0, sum = 0;
  if (__builtin_mul_overflow(count, stepNs, &product) ||
      __builtin_add_overflow(product, extraNs, &sum)) {
    return count < 0 ? INT64_MIN : INT64_MAX;
  }
  return sum;
}

// Modification time of `path` (symbolic links followed) in nanoseconds since 1970-01-01 UTC, or
// nothing when the file cannot be examined.
std::optional<std::int64_t> modificationTimeNs(const std::string& path);

// What one look at a file tells (symbolic links followed), for callers that examine many files
// every second: one system call instead of one per property.
struct FileStatus {
  bool regular = false;      // a regular file (not a directory or device)
  std::uint64_t size = 0;    // bytes; 0 for what is not a regular file
  std::int64_t mtimeNs = 0;  // modification time, nanoseconds since 1970-01-01 UTC
};
std::expected<FileStatus, std::error_code> fileStatus(const std::string& path);

// fileStatus and fileIdentity together, in one look where the platform allows it (Linux: one
// stat). `identity` is empty when it could not be read although the status could.
struct FileSighting {
  FileStatus status;
  std::optional<StateOS> identity;
};
std::expected<FileSighting, std::error_code> fileSighting(const std::string& path);

}  // namespace agent::platform
