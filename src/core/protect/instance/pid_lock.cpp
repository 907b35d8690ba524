#include "core/protect/instance/pid_lock.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <fstream>

#include "platform/files.h"

namespace agent::protect::instance {
namespace fs = std::filesystem;
namespace {

// A pid and a line feed fit many times over; anything longer is not a pid file of ours, and
// reading it whole would let a stray large file cost memory.
constexpr std::size_t MAX_OWNER_BYTES = 64;
// Readable by everyone, so an operator (or a second agent under another account) can see who
// holds the lock.
constexpr unsigned LOCK_PERM = 0644;

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

const LockErrors& lockErrors() {
  static const LockErrors errors;
  return errors;
}

std::optional<int> parseOwnerPid(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  int pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

utils::Result<PidLock> PidLock::create(std::string path) {
  if (path.empty() || !platform::fsPath(path).is_absolute()) {
    return utils::fail(lockErrors().NeedAbsPath);
  }
  return PidLock(std::move(path));
}

utils::Result<int> PidLock::owner(ProcessQueries& q) const {
  std::ifstream in(platform::fsPath(path_), std::ios::binary);
  if (!in) {
    std::error_code ec;
    const bool there = fs::exists(platform::fsPath(path_), ec);
    return utils::fail(
        fmt::format("open {}: {}", path_, there ? "cannot be read" : "no such file"));
  }
  char buf[MAX_OWNER_BYTES + 1];
  in.read(buf, sizeof buf);
  const auto got = static_cast<std::size_t>(in.gcount());
  if (in.bad()) return utils::fail(fmt::format("read {}: failed", path_));
  std::optional<int> pid;
  if (got <= MAX_OWNER_BYTES) pid = parseOwnerPid(std::string_view(buf, got));
  if (!pid) return utils::fail(lockErrors().InvalidPid);

  auto running = q.running(*pid);
  if (!running) return utils::fail(running.error());
  if (!*running) return utils::fail(lockErrors().DeadOwner);
  return *pid;
}

utils::Result<void> PidLock::tryLock(ProcessQueries& q) {
  if (held_) return {};
  auto locked = platform::LockedFile::tryLock(path_, LOCK_PERM);
  if (!locked) return utils::fail(fmt::format("lock {}: {}", path_, locked.error().message()));
  if (!*locked) return utils::fail(lockErrors().Busy);
  if (auto ec = (*locked)->replaceContent(std::to_string(q.ownPid()) + "\n")) {
    return utils::fail(fmt::format("write {}: {}", path_, ec.message()));
  }
  held_ = std::move(*locked);
  return {};
}

}  // namespace agent::protect::instance
