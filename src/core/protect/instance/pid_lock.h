#pragma once
// A lock file that names its owner's process id ("4711\n"). The lock itself is the system's
// exclusive lock on the open file (platform/lock_file.h), held for the life of the process: two
// processes starting at the same moment cannot both take it, and a file left behind by a process
// that has ended, or naming a process that has nothing to do with the agent, holds no lock and is
// taken over. The id in the file only tells the guard whom to ask to stop. The file is never
// removed by its owner.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/protect/instance/process_queries.h"
#include "core/utils/text/errors.h"
#include "platform/lock_file.h"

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

// The owner's id from the file's text: a decimal number > 0 that fits an int, with ASCII white
// space around it allowed. Empty for anything else ("abc", "0", "-5", "", "12abc").
std::optional<int> parseOwnerPid(std::string_view text);

class PidLock {
 public:
  // Fails with NeedAbsPath unless `path` is absolute (in the platform's sense). Touches no file.
  static utils::Result<PidLock> create(std::string path);

  const std::string& path() const { return path_; }
  bool held() const { return held_ != nullptr; }

  // Takes the lock for `q.ownPid()` and holds it as long as this object lives (the agent keeps
  // it for its whole life); the file then holds that id and a line feed, whatever it held
  // before. Busy when another open of the file holds the lock; otherwise the failing step's
  // text (nothing is held then). Taking a lock this object holds already succeeds.
  utils::Result<void> tryLock(ProcessQueries& q);

  // The running owner's id named by the file. InvalidPid when the file holds no valid id,
  // DeadOwner when the process it names does not run; the read's or the query's text when
  // either fails.
  utils::Result<int> owner(ProcessQueries& q) const;

 private:
  explicit PidLock(std::string path) : path_(std::move(path)) {}
  std::string path_;
  std::unique_ptr<platform::LockedFile> held_;
};

}  // namespace agent::protect::instance
