/*
 * Builds a file state from a sighting already made, opening the file for its fingerprint only when
 * the cached one no longer applies. Each examined entry is marked with the current pass number,
 * and endPass drops those left unmarked.
 */
#include "core/mavro/file/fingerprint_cache.h"

#include <iterator>

#include "core/utils/files/files.h"

namespace agent::mavro::file {

FileState FingerprintCache::examine(const std::string& path, const platform::FileSighting& seen) {
  FileState s;
  s.FilePath = path;
  s.Info = FileInfo{seen.status.size, seen.status.mtimeNs};
  s.FileStateOS = seen.identity.value_or(StateOS{});
  auto [it, added] = entries_.try_emplace(path);
  Entry& e = it->second;
  // An identity that could not be read proves nothing: such a file is fingerprinted every time.
  if (added || !seen.identity || !IsSame(e.id, s.FileStateOS) || e.size != s.Info.Size ||
      e.mtimeNs != s.Info.ModTimeNs) {
    e.id = s.FileStateOS;
    e.size = s.Info.Size;
    e.mtimeNs = s.Info.ModTimeNs;
    e.fingerPrint = utils::GetFileFingerPrint(path);
  }
  e.pass = pass_;
  s.FingerPrint = e.fingerPrint;
  return s;
}

void FingerprintCache::endPass() {
  std::erase_if(entries_, [this](const auto& kv) { return kv.second.pass != pass_; });
  // Advanced only after the erase: survivors now carry an old number and must be examined again to
  // outlast the next call.
  ++pass_;
}

}  // namespace agent::mavro::file
