#pragma once
// Where a file went when it left its name: the files of a folder by identity, each folder read at
// most once per index, so one pass over many states lists each folder once.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/mavro/file/file_state.h"

namespace agent::mavro::file {

class FolderIndex {
 public:
  struct Found {
    std::optional<std::string> path;  // where the identity is now
    // False when something could not be examined (the folder, an entry, the recorded path), so
    // that not finding the file does not prove it is gone.
    bool conclusive = true;
  };

  // The file of `s`: its recorded path when the identity is still there, else the entry of the
  // recorded path's folder that has its identity and fingerprint.
  Found locate(const FileState& s);

 private:
  struct Folder {
    std::vector<std::pair<std::string, std::optional<StateOS>>> entries;
    bool complete = true;  // the folder was read to its end
  };
  const Folder& folderOf(const std::string& path);

  std::map<std::string, Folder> folders_;  // by the folder's prefix in the recorded paths
};

}  // namespace agent::mavro::file
