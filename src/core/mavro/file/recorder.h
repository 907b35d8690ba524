#pragma once
// The collection record: how far each log file has been collected, in memory and in the file
// "record.json", so that collection resumes after a restart where it stopped.
//
// One record lock guards the in-memory list and every load-modify-write of the file; every
// public operation of Recorder takes it, so the extraction and sending tasks may call them from
// their own threads. The file holds only committed states (UpdateRecord): a state that is only in
// memory (a batch in flight) is not written.
//
// Every rewrite of the file is atomic: a crash at any instant leaves the old or the new record.
// Where the record cannot be read, created or rewritten the error is logged on mavroLogger, the
// loggers are flushed and the process ends with status 1 (through RecorderOptions::exit).
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/mavro/file/file_state.h"
#include "core/runtime/clock.h"
#include "core/utils/text/errors.h"

namespace agent::mavro::file {

// States of files modified longer ago than this are dropped at start-up.
inline constexpr std::int64_t RECORD_STATE_VALID_MS = 604800000;

struct RecorderOptions {
  // The folder of "record.json": the process's working directory in the agent. Empty means the
  // working directory, whatever it is at each access.
  std::string dir;
  // The path patterns of the current extractors, one entry per extractor (each may hold several
  // patterns separated by ","), for the path correction of each commit. Called under the record
  // lock: it must not call the Recorder, nor wait on a lock whose holder may be calling it.
  // Empty: no correction.
  std::function<std::vector<std::string>()> topicPaths;
  // Ends the process with the status given. Empty: platform::exitNow. A test's function may
  // return; the operation then goes on as after a failed step (an empty list, an error).
  std::function<void(int)> exit;
  // The clock the 7-day cleaning counts back from.
  const runtime::Clock& clock = runtime::systemClock();
};

class Recorder {
 public:
  explicit Recorder(RecorderOptions options);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The record file's path: the folder followed by "/record.json".
  const std::string& path() const { return path_; }

  // Start-up, before any batch is committed: cleans the file (CleanInvalidStatesInLocal), then
  // loads it as the in-memory list (every state finished).
  void InitRecord();

  // FindPrevious on the in-memory list.
  std::optional<FileState> FileStateExistInRecord(const FileState& s) const;

  // Memory only: every state with the identity of `s` becomes `s` (path included), or `s` is
  // appended when none has it.
  void UpdateState(const FileState& s);

  // Commits a position: `s` with Finished true, `offset` and `lineNumber` goes into memory
  // (UpdateState) and into the file (PersistFileStateInLocal), as one step under the lock.
  void UpdateRecord(FileState s, std::uint64_t offset, std::uint64_t lineNumber);

  // Merges `s` into the states read from the file (not from memory): every stored state with its
  // identity becomes `s`, or it is appended. Then corrects the paths (UpdateFileStateFileName),
  // drops the states of files that are gone (at most once per RecordPrunePeriod, the first one
  // period after the recorder was made) and rewrites the file.
  //
  // A file is gone when no file has its identity at its path (the path corrected from the
  // listings of the topics first) nor anywhere in that path's folder, where a rename out of the
  // topic's patterns may have taken it. Its state leaves memory too unless it is in flight, so
  // the record stays as large as the live files, however many names rotation makes.
  void PersistFileStateInLocal(const FileState& s);

  // Rewrites the file keeping, in order, the states whose file can be examined and was modified
  // within RECORD_STATE_VALID_MS; a state whose file cannot be examined is logged as a warning. A
  // file no longer at its recorded path is looked for in that path's folder by its identity.
  void CleanInvalidStatesInLocal();

  // The states in the file, every one finished. A missing file is created empty (its folders
  // too, 0750; the file 0600) and gives an empty list, as does content that is not a record;
  // a file that cannot be read or created ends the process.
  FileStates GetStatesFromRecordFile();

  // Replaces the file with `states` (0600, atomically). A state that cannot be encoded is logged
  // and returned as an error and the file is left as it was; a file that cannot be written ends
  // the process (the error is returned when the exit function returns).
  utils::Result<void> ReWriteRecordFile(const FileStates& states);

  // A copy of the in-memory list.
  FileStates States() const;
  // Copies of the finished states of the in-memory list whose path `pathMatches` accepts. The
  // function runs under the record lock: it must not call the Recorder.
  std::vector<FileState> FinishedStatesAt(
      const std::function<bool(const std::string&)>& pathMatches) const;
  // The same with the whole state given to `keep`.
  std::vector<FileState> FinishedStatesWhere(
      const std::function<bool(const FileState&)>& keep) const;

  // Forgets a finished file for good (its file is gone): every state with the identity and
  // fingerprint of `s` leaves memory and the file. A state in flight stays.
  void DropState(const FileState& s);

 private:
  FileStates loadLocked();
  utils::Result<void> rewriteLocked(const FileStates& states);
  void updateStateLocked(const FileState& s);
  void persistLocked(const FileState& s);
  void cleanLocked();
  void pruneGoneLocked(FileStates& stored);
  void fail(const std::string& message);  // logs, flushes, exits with status 1
  // FindPrevious on states_ through index_, which is rebuilt after states leave or are replaced.
  std::optional<FileState> findLocked(const FileState& s) const;

  RecorderOptions options_;
  std::string path_;
  mutable std::mutex recordMu_;  // the record lock
  FileStates states_;
  // The first state of each identity and fingerprint: every tick looks up every listed file.
  mutable std::unordered_map<std::string, std::size_t> index_;
  mutable bool indexStale_ = true;
  runtime::SteadyClock::time_point lastPrune_;
};

// Sets each state's FilePath to the current name of its file: lists the files of every pattern
// of `topicPaths` (an entry whose listing fails is skipped), then applies CorrectStatePaths.
FileStates UpdateFileStateFileName(FileStates states, const std::vector<std::string>& topicPaths);

// The path correction on a listing already made: for each state, the first file of `files` with
// its identity and fingerprint gives the state its path. A file that cannot be examined (gone
// since it was listed) is left out.
FileStates CorrectStatePaths(FileStates states, const std::vector<std::string>& files);

}  // namespace agent::mavro::file
