/*
 * Takes a snapshot of the file behind a path and matches snapshots against stored ones. A snapshot
 * combines a stat result, an operating-system identity and a fingerprint; the last two are what a
 * stored state is later found by. The age filter shares the stat step, but logs and skips a path
 * that fails where examineFile hands the error back.
 */
#include "core/mavro/file/file_state.h"

#include <system_error>

#include <fmt/format.h>

#include "core/logs/loggers.h"
#include "core/utils/files/files.h"
#include "core/utils/text/json_writer.h"
#include "platform/files.h"

namespace agent::mavro::file {

std::optional<FileState> FileStates::FindPrevious(const FileState& s) const {
  for (const FileState& st : States) {
    if (IsSame(st.FileStateOS, s.FileStateOS) && st.FingerPrint == s.FingerPrint) return st;
  }
  return std::nullopt;
}

bool IsSame(const StateOS& a, const StateOS& b) {
  return a.IdxHi == b.IdxHi && a.IdxLo == b.IdxLo && a.Vol == b.Vol;
}

StateOS GetOSState(const std::string& path) {
  return platform::fileIdentity(path).value_or(StateOS{});
}

utils::Result<FileInfo> Stat(const std::string& path) {
  // One look per file: every tick examines every candidate file of every topic.
  auto st = platform::fileStatus(path);
  if (!st) return utils::fail(fmt::format("stat {}: {}", path, st.error().message()));
  return FileInfo{st->size, st->mtimeNs};
}

utils::Result<FileState> examineFile(const std::string& path) {
  auto info = Stat(path);
  if (!info) return std::unexpected(info.error());
  FileState s;
  s.FilePath = path;
  s.Info = *info;
  // An unreadable identity does not fail the call: it is stored as three zeros, while a failed
  // stat has already returned above.
  s.FileStateOS = GetOSState(path);
  s.FingerPrint = utils::GetFileFingerPrint(path);
  return s;
}

std::vector<std::string> FilterOldLogFile(const std::vector<std::string>& paths,
                                          std::int64_t validMs,
                                          std::chrono::system_clock::time_point now) {
  const std::int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Milliseconds to nanoseconds: 86400000 becomes 86400000000000, which fits easily in 64 bits.
  const std::int64_t spanNs = validMs * 1000000;
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    auto info = Stat(p);
    if (!info) {
      logs::mavroLogger().warn("Stat file [{}] error: {} ", utils::json::logSafe(p),
                               utils::json::logSafe(info.error().message()));
      continue;
    }
    // The limit is inclusive: with validMs 1000, a file exactly 1000 ms old stays. A time after
    // now gives a negative age, which passes.
    if (nowNs - info->ModTimeNs <= spanNs) out.push_back(p);
  }
  return out;
}

}  // namespace agent::mavro::file
