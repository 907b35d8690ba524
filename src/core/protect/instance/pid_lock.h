#pragma once
// A lock file that names its owner's process id ("4711\n"). Taking it is one hard link of a
// temporary file that already holds the id: only one process can create the link, so two
// starting at the same moment cannot both take it, and a reader never sees the file half
// written. The file is never removed by its owner; the next process takes over a file whose
// owner no longer runs.
#include <optional>
#include <string>
#include <string_view>

#include "core/protect/instance/process_queries.h"
#include "core/utils/text/errors.h"

namespace agent::protect::instance {

// The lock's failures, created once and compared by identity.
struct LockErrors {
  utils::Error NeedAbsPath{"Lockfiles must be given as absolute path names"};
  utils::Error NotExist{"Lockfile created, but doesn't exist"};
  utils::Error InvalidPid{"Lockfile contains invalid pid for system"};
  utils::Error DeadOwner{"Lockfile contains pid of process not existent on this system anymore"};
  utils::Error Busy{"Locked by other process"};
};
const LockErrors& lockErrors();

// How often a stale lock file is removed and the link tried again before giving up: a file
// that keeps coming back must not hold start-up forever.
inline constexpr int MAX_LOCK_ATTEMPTS = 8;

// The owner's id from the file's text: a decimal number > 0 that fits an int, with ASCII white
// space around it allowed. Empty for anything else ("abc", "0", "-5", "", "12abc").
std::optional<int> parseOwnerPid(std::string_view text);

class PidLock {
 public:
  // Fails with NeedAbsPath unless `path` is absolute (in the platform's sense). Touches no file.
  static utils::Result<PidLock> create(std::string path);

  const std::string& path() const { return path_; }

  // Takes the lock for `q.ownPid()`. On success the file holds that id and a line feed. A file
  // naming a process that does not run, holding no valid id, or naming this process is removed
  // and the link tried again, at most MAX_LOCK_ATTEMPTS times in all (then the last reason).
  // Busy when a running process other than this one owns it; NotExist when the file vanished
  // between the link and the look at it; otherwise the failing step's text. The temporary
  // file "<name>.<random>" beside the lock is removed in every case.
  utils::Result<void> tryLock(ProcessQueries& q) const;

  // The running owner's id. InvalidPid when the file holds no valid id, DeadOwner when the
  // process it names does not run; the read's or the query's text when either fails.
  utils::Result<int> owner(ProcessQueries& q) const;

 private:
  explicit PidLock(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace agent::protect::instance
