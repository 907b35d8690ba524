#include "core/protect/instance/pid_lock.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <variant>

#include "platform/file_identity.h"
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
constexpr int TEMP_NAME_TRIES = 16;

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

// Removes the temporary file however the attempt ends.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (path.empty()) return;
    std::error_code ignored;
    fs::remove(platform::fsPath(path), ignored);
  }
};

// Creates "<lock>.<random>" beside the lock holding "<pid>\n".
utils::Result<void> writeTemp(const std::string& lockPath, int pid, TempFile& tmp) {
  const std::string content = std::to_string(pid) + "\n";
  for (int i = 0; i < TEMP_NAME_TRIES; ++i) {
    std::string name = fmt::format("{}.{}", lockPath, randomNumber());
    auto file = platform::WritableFile::open(name, platform::OpenMode::CreateNew, LOCK_PERM);
    if (!file) {
      if (file.error() == std::errc::file_exists) continue;
      return utils::fail(fmt::format("create {}: {}", name, file.error().message()));
    }
    tmp.path = std::move(name);
    std::error_code ec = file->writeAll(content);
    if (!ec) ec = file->close();
    if (ec) return utils::fail(fmt::format("write {}: {}", tmp.path, ec.message()));
    return {};
  }
  return utils::fail(fmt::format("create a temporary file beside {}: names exhausted", lockPath));
}

struct Taken {};
struct Retry {
  utils::Error reason;
};
using Attempt = std::variant<Taken, Retry, utils::Error>;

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

utils::Result<void> PidLock::tryLock(ProcessQueries& q) const {
  const LockErrors& errs = lockErrors();
  auto attempt = [&]() -> Attempt {
    const int self = q.ownPid();
    TempFile tmp;
    if (auto w = writeTemp(path_, self, tmp); !w) return w.error();

    std::error_code linkError;
    fs::create_hard_link(platform::fsPath(tmp.path), platform::fsPath(path_), linkError);
    const auto lockId = platform::fileIdentity(path_);
    if (!lockId) {
      // Nothing there: the link failed outright, or the file it met has vanished since. Not
      // every system's "exists" maps onto errc, so a link error is trusted only here, after
      // looking, and a failed link with a file in place goes on to read that file's owner.
      if (linkError && linkError != std::errc::file_exists) {
        return utils::Error(fmt::format("link {} to {}: {}", tmp.path, path_, linkError.message()));
      }
      return errs.NotExist;
    }
    if (lockId == platform::fileIdentity(tmp.path)) return Taken{};

    auto owner = this->owner(q);
    // Our own id in a file that is not our link: written by a process of an earlier life with
    // the same id. Should it keep coming back, someone else is writing it: Busy then.
    utils::Error stale = errs.Busy;
    if (owner) {
      if (*owner != self) return errs.Busy;
    } else if (owner.error() == errs.DeadOwner || owner.error() == errs.InvalidPid) {
      stale = owner.error();
    } else {
      return owner.error();
    }

    std::error_code removeError;
    fs::remove(platform::fsPath(path_), removeError);
    if (removeError && platform::fileIdentity(path_)) {
      return utils::Error(fmt::format("remove {}: {}", path_, removeError.message()));
    }
    return Retry{stale};
  };

  utils::Error last = errs.Busy;
  for (int i = 0; i < MAX_LOCK_ATTEMPTS; ++i) {
    Attempt a = attempt();
    if (std::holds_alternative<Taken>(a)) return {};
    if (auto* e = std::get_if<utils::Error>(&a)) return utils::fail(*e);
    last = std::get<Retry>(a).reason;
  }
  return utils::fail(last);
}

}  // namespace agent::protect::instance
