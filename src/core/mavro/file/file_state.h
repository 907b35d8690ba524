#pragma once
// What is known about one log file, and when two sightings are the same file: the same
// operating-system identity (which survives a rename on the volume) and the same fingerprint
// (the digest of the first line, so a file cut and rewritten with other content is new). The
// path is not part of the identity.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/mavro/file/record_time.h"
#include "core/utils/text/errors.h"
#include "platform/file_identity.h"

namespace agent::mavro::file {

using platform::StateOS;

// The parts of a file's stat result the collector uses.
struct FileInfo {
  std::uint64_t Size = 0;      // 0 for what is not a regular file
  std::int64_t ModTimeNs = 0;  // modification time, nanoseconds since 1970 UTC
};

struct FileState {
  std::string FilePath;  // where the file was last seen or read
  FileInfo Info;         // from the sighting that made this state; not recorded
  std::uint64_t OffSet = 0;
  StateOS FileStateOS;
  std::string FingerPrint;
  bool Finished = false;  // false while a batch read from the file is on its way
  RecordTime Timestamp;   // first read of the file; zero for start positions set at start-up
  std::uint64_t LineNumber = 0;
};

struct FileStates {
  std::vector<FileState> States;

  // The first state with the same identity and fingerprint as `s`, or nothing.
  std::optional<FileState> FindPrevious(const FileState& s) const;
};

// All three numbers equal.
bool IsSame(const StateOS& a, const StateOS& b);

// The file's operating-system identity; all three 0 when it cannot be read.
StateOS GetOSState(const std::string& path);

// Size and modification time of `path` (links followed). The error reads "stat <path>: <why>".
utils::Result<FileInfo> Stat(const std::string& path);

// A state for the file at `path` as it is now: path, stat result, identity and fingerprint, the
// rest zero. The error is Stat's, when the file cannot be examined (vanished since it was listed).
utils::Result<FileState> examineFile(const std::string& path);

// Of `paths`, in their order, those modified no more than `validMs` milliseconds before `now`;
// files dated after `now` stay. A path that cannot be examined is dropped with a warning on
// mavroLogger.
std::vector<std::string> FilterOldLogFile(const std::vector<std::string>& paths,
                                          std::int64_t validMs,
                                          std::chrono::system_clock::time_point now);

}  // namespace agent::mavro::file
