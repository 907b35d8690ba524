/*
 * Keeps the collection states twice, as a list in memory and as a JSON file, and finds entries by
 * file identity and fingerprint. Operations on the states take recordMu_ and pass on to helpers
 * named ...Locked, which expect it held; the mutex is not recursive, so a helper must not call a
 * public operation that locks. A change to the file loads all of it, edits the list and rewrites
 * it whole, independently of the list in memory. Lookups in memory go through an index that is
 * rebuilt on demand once it is marked stale.
 */
#include "core/mavro/file/recorder.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/logs/loggers.h"
#include "core/mavro/file/folder_index.h"
#include "core/mavro/file/record_json.h"
#include "core/utils/files/files.h"
#include "core/utils/text/json_writer.h"
#include "platform/files.h"
#include "platform/process.h"

namespace agent::mavro::file {
namespace {

using utils::json::logSafe;

constexpr unsigned kRecordPerm = 0600;

// Every state of `list` with the identity of `s` becomes `s`; false when none has it.
bool overwriteSame(std::vector<FileState>& list, const FileState& s) {
  // The loop goes on after a match: a record may hold one identity twice, and a copy passed over
  // would keep an old offset.
  bool found = false;
  for (FileState& st : list) {
    if (IsSame(st.FileStateOS, s.FileStateOS) && st.FingerPrint == s.FingerPrint) {
      st = s;
      found = true;
    }
  }
  return found;
}

// The numbers come first and the fingerprint last, so a ':' within the fingerprint cannot make the
// keys of two different states equal.
std::string indexKey(const FileState& s) {
  return fmt::format("{}:{}:{}:{}", s.FileStateOS.Vol, s.FileStateOS.IdxHi, s.FileStateOS.IdxLo,
                     s.FingerPrint);
}

}  // namespace

// lastPrune_ can read the clock from options_ only because options_ is declared, and so
// initialised, before it.
Recorder::Recorder(RecorderOptions options)
    : options_(std::move(options)), lastPrune_(options_.clock.steadyNow()) {
  path_ = options_.dir.empty() ? std::string("record.json") : options_.dir + "/record.json";
  if (!options_.exit) options_.exit = [](int status) { platform::exitNow(status); };
}

// Control comes back when options_.exit returns, so callers must still return a value of their own
// afterwards.
void Recorder::fail(const std::string& message) {
  logs::mavroLogger().error("{}", message);
  logs::flushAll();
  options_.exit(1);
}

void Recorder::InitRecord() {
  std::lock_guard lock(recordMu_);
  // Cleaning comes first so that the load sees only the states it kept. The load then replaces the
  // whole list, after which the positions in index_ no longer hold.
  cleanLocked();
  states_ = loadLocked();
  indexStale_ = true;
  logs::mavroLogger().debug("Init [{}] file states from persisted record.", states_.States.size());
}

std::optional<FileState> Recorder::FileStateExistInRecord(const FileState& s) const {
  std::lock_guard lock(recordMu_);
  return findLocked(s);
}

std::optional<FileState> Recorder::findLocked(const FileState& s) const {
  // Rebuilt in full at the first lookup after a change. try_emplace keeps the first position of a
  // repeated key, so the earliest state in the list is the one found. This writes to mutable
  // members from a const method, which is why even lookups need the exclusive lock.
  if (indexStale_) {
    index_.clear();
    for (std::size_t i = 0; i < states_.States.size(); ++i) {
      index_.try_emplace(indexKey(states_.States[i]), i);
    }
    indexStale_ = false;
  }
  auto it = index_.find(indexKey(s));
  if (it == index_.end()) return std::nullopt;
  return states_.States[it->second];
}

void Recorder::UpdateState(const FileState& s) {
  std::lock_guard lock(recordMu_);
  updateStateLocked(s);
}

void Recorder::UpdateRecord(FileState s, std::uint64_t offset, std::uint64_t lineNumber) {
  s.Finished = true;
  s.OffSet = offset;
  s.LineNumber = lineNumber;
  std::lock_guard lock(recordMu_);
  updateStateLocked(s);
  persistLocked(s);
}

void Recorder::PersistFileStateInLocal(const FileState& s) {
  std::lock_guard lock(recordMu_);
  persistLocked(s);
}

void Recorder::CleanInvalidStatesInLocal() {
  std::lock_guard lock(recordMu_);
  cleanLocked();
}

FileStates Recorder::GetStatesFromRecordFile() {
  std::lock_guard lock(recordMu_);
  return loadLocked();
}

utils::Result<void> Recorder::ReWriteRecordFile(const FileStates& states) {
  std::lock_guard lock(recordMu_);
  return rewriteLocked(states);
}

FileStates Recorder::States() const {
  std::lock_guard lock(recordMu_);
  return states_;
}

std::vector<FileState> Recorder::FinishedStatesAt(
    const std::function<bool(const std::string&)>& pathMatches) const {
  // No lock is taken here: FinishedStatesWhere takes it, and locking twice on one thread would
  // hang.
  return FinishedStatesWhere([&](const FileState& s) { return pathMatches(s.FilePath); });
}

std::vector<FileState> Recorder::FinishedStatesWhere(
    const std::function<bool(const FileState&)>& keep) const {
  std::vector<FileState> out;
  std::lock_guard lock(recordMu_);
  for (const FileState& s : states_.States) {
    if (s.Finished && keep(s)) out.push_back(s);
  }
  return out;
}

void Recorder::DropState(const FileState& s) {
  const auto same = [&](const FileState& st) {
    return st.Finished && IsSame(st.FileStateOS, s.FileStateOS) && st.FingerPrint == s.FingerPrint;
  };
  std::lock_guard lock(recordMu_);
  std::erase_if(states_.States, same);
  indexStale_ = true;
  FileStates stored = loadLocked();
  // The file is rewritten only when an entry has left it. A failure is logged inside, so the
  // result is dropped.
  if (std::erase_if(stored.States, same) > 0) (void)rewriteLocked(stored);
}

void Recorder::updateStateLocked(const FileState& s) {
  // Overwriting in place moves no entry, so the index is not marked stale.
  if (overwriteSame(states_.States, s)) return;
  states_.States.push_back(s);
  // A current index is extended with the new last position instead of being rebuilt; a stale one
  // is left to findLocked.
  if (!indexStale_) index_.try_emplace(indexKey(s), states_.States.size() - 1);
}

void Recorder::persistLocked(const FileState& s) {
  FileStates stored = loadLocked();
  if (!overwriteSame(stored.States, s)) stored.States.push_back(s);
  // Correction comes before pruning because the prune searches from the recorded path; with an
  // outdated path it could look in a folder the file has left.
  if (options_.topicPaths) {
    stored = UpdateFileStateFileName(std::move(stored), options_.topicPaths());
  }
  pruneGoneLocked(stored);
  // An encoding failure is logged inside and leaves the old record; nothing more to do here.
  (void)rewriteLocked(stored);
}

void Recorder::pruneGoneLocked(FileStates& stored) {
  const auto now = options_.clock.steadyNow();
  // Measured on the steady clock, so setting the system time neither hastens nor delays a prune.
  if (now - lastPrune_ < options_.clock.duration(runtime::Wait::RecordPrunePeriod)) return;
  lastPrune_ = now;
  FolderIndex index;
  const auto gone = [&index](const FileState& st) {
    const FolderIndex::Found found = index.locate(st);
    // Finding nothing is not enough: a search that was not conclusive keeps the state, because
    // dropping it would lose the file's position.
    return !found.path && found.conclusive;
  };
  const std::size_t before = stored.States.size();
  // Done before the pass over memory, which compares against the stored states that remain.
  std::erase_if(stored.States, gone);
  // A state in memory may still carry a name the file has left: it goes only when no stored
  // state has its identity either. One that was never committed is found again as new.
  indexStale_ = true;
  std::erase_if(states_.States, [&](const FileState& m) {
    if (!m.Finished || !gone(m)) return false;
    // Compares the identity without the fingerprint, so a stored state of the same file with
    // another fingerprint also keeps the one in memory.
    return std::none_of(stored.States.begin(), stored.States.end(),
                        [&](const FileState& st) { return IsSame(st.FileStateOS, m.FileStateOS); });
  });
  if (stored.States.size() != before) {
    logs::mavroLogger().debug("Dropped the states of {} files that are gone from the record.",
                              before - stored.States.size());
  }
}

void Recorder::cleanLocked() {
  FileStates stored = loadLocked();
  const std::int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(options_.clock.now().time_since_epoch())
          .count();
  FileStates kept;
  FolderIndex index;
  for (FileState& s : stored.States) {
    auto info = Stat(s.FilePath);
    if (!info) {
      // Renamed out of its topic's patterns before it was all sent: still collected.
      if (auto moved = index.locate(s).path) info = Stat(*moved);
    }
    if (!info) {
      logs::mavroLogger().warn("State file [{}] error: {}", logSafe(s.FilePath),
                               logSafe(info.error().message()));
      continue;
    }
    // Both sides are in nanoseconds: 604800000 ms becomes 604800000000000, which needs 64 bits. A
    // file exactly seven days old is still kept.
    if (nowNs - info->ModTimeNs <= RECORD_STATE_VALID_MS * 1000000) {
      // The state keeps its recorded path even when the file was found under another name; that
      // name only served to read the modification time.
      kept.States.push_back(std::move(s));
    }
  }
  (void)rewriteLocked(kept);
}

FileStates Recorder::loadLocked() {
  if (!utils::IsFileExist(path_)) {
    if (!options_.dir.empty()) {
      if (auto made = utils::CreateDirChain(options_.dir); !made) {
        fail(fmt::format("Failed to created record file dir {}: {}", logSafe(options_.dir),
                         logSafe(made.error().message())));
        return {};
      }
    }
    auto file = platform::WritableFile::open(path_, platform::OpenMode::CreateNew, kRecordPerm);
    // A file that appeared since the check above gives file_exists, which does not end the
    // process; this call then returns an empty list.
    if (!file && file.error() != std::errc::file_exists) {
      fail(fmt::format("Failed to create record file:{}, error is {} ", logSafe(path_),
                       file.error().message()));
    }
    return {};
  }
  auto text = utils::ReadWholeFile(path_);
  if (!text) {
    fail(fmt::format("Failed to open file: {}, error is {}", logSafe(path_),
                     logSafe(text.error().message())));
    return {};
  }
  // Content that is not a record (empty, cut, edited by hand) counts as no record at all.
  return decodeStates(*text).value_or(FileStates{});
}

utils::Result<void> Recorder::rewriteLocked(const FileStates& states) {
  auto text = encodeStates(states);
  if (!text) {
    // Encoded before anything is written, so the old record stays whole.
    logs::mavroLogger().error("Error when encoding the states: {}", text.error().message());
    return std::unexpected(text.error());
  }
  auto written = utils::WriteFileAtomic(path_, *text, kRecordPerm);
  if (!written) {
    fail(fmt::format("Failed to open record File : {}, error is {}.", logSafe(path_),
                     logSafe(written.error().message())));
    return std::unexpected(written.error());
  }
  return {};
}

namespace {

// CorrectStatePaths with each listed file's identity already known (empty: not readable).
FileStates correctPaths(FileStates states, const std::vector<std::string>& files,
                        const std::vector<std::optional<StateOS>>& ids) {
  struct Seen {
    // Points into the caller's `files`, as the keys of byPath do, so that vector must stay
    // unchanged while both are in use.
    const std::string* path;
    StateOS os;
    std::optional<std::string> fingerPrint;  // read only for a file some state may be
  };
  std::vector<Seen> listed;
  listed.reserve(files.size());
  std::unordered_map<std::string_view, std::size_t> byPath;
  byPath.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!ids[i]) continue;
    // The value is the position the entry is about to get in `listed`, which differs from i once
    // an unreadable file has been left out.
    byPath.emplace(files[i], listed.size());
    listed.push_back({&files[i], *ids[i], std::nullopt});
  }
  for (FileState& s : states.States) {
    // Still where it was read: nothing to correct, and no first line to read (each commit comes
    // here for every state of the record).
    if (auto it = byPath.find(s.FilePath);
        it != byPath.end() && IsSame(listed[it->second].os, s.FileStateOS)) {
      continue;
    }
    for (Seen& l : listed) {
      if (!IsSame(l.os, s.FileStateOS)) continue;
      // Read when a state first matches the identity, then kept for the states that follow.
      if (!l.fingerPrint) l.fingerPrint = utils::GetFileFingerPrint(*l.path);
      // A file system may give the identity of a deleted file to a new one, so the fingerprint
      // must agree too before the state takes this path.
      if (*l.fingerPrint != s.FingerPrint) continue;
      if (!l.path->empty()) s.FilePath = *l.path;
      break;
    }
  }
  return states;
}

}  // namespace

FileStates UpdateFileStateFileName(FileStates states, const std::vector<std::string>& topicPaths) {
  std::vector<std::string> files;
  std::vector<std::optional<StateOS>> ids;
  std::set<std::string> seen;
  utils::ScanCache scan;  // topics over one folder list it once
  for (const std::string& topicPath : topicPaths) {
    utils::FileListing listing = utils::GetAllFilesFromDirectoryPath(topicPath, scan);
    if (listing.err) continue;
    for (std::size_t i = 0; i < listing.files.size(); ++i) {
      // Patterns of several topics may overlap; a path seen before is skipped. The set holds its
      // own copy, so the string can be moved out of the listing next.
      if (!seen.insert(listing.files[i]).second) continue;
      files.push_back(std::move(listing.files[i]));
      // Taking the identity noted during the listing spares another look at the file. Both vectors
      // grow together, since correctPaths pairs them by position.
      ids.push_back(listing.sightings[i].identity);
    }
  }
  return correctPaths(std::move(states), files, ids);
}

FileStates CorrectStatePaths(FileStates states, const std::vector<std::string>& files) {
  std::vector<std::optional<StateOS>> ids;
  ids.reserve(files.size());
  // A file that cannot be examined still adds an empty entry, which keeps `ids` in step with
  // `files`.
  for (const std::string& f : files) ids.push_back(platform::fileIdentity(f));
  return correctPaths(std::move(states), files, ids);
}

}  // namespace agent::mavro::file
