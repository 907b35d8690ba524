#pragma once
// The fingerprints of the files the last passes saw, so that a file whose identity, size and
// modification time are what they were is not opened again each tick to read its first line.
// A change of any of the three (a write, a cut, a file renamed over the name) takes it again.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/mavro/file/file_state.h"
#include "platform/files.h"

namespace agent::mavro::file {

class FingerprintCache {
 public:
  // A state for `path` as `seen` shows it (path, size and time, identity, fingerprint; the rest
  // zero), the fingerprint reused when the last one taken for the path was taken of the same
  // identity, size and time.
  FileState examine(const std::string& path, const platform::FileSighting& seen);

  // Drops the paths not examined since the last call, so the cache holds only what is still
  // listed.
  void endPass();

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    StateOS id;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::string fingerPrint;
    std::uint64_t pass = 0;
  };
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t pass_ = 1;
};

}  // namespace agent::mavro::file
