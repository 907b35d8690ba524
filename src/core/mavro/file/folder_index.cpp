#include "core/mavro/file/folder_index.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "core/utils/files/files.h"
#include "platform/files.h"

namespace agent::mavro::file {
namespace {

bool isSeparator(char c) {
  return c == '/' || c == static_cast<char>(std::filesystem::path::preferred_separator);
}

}  // namespace

const FolderIndex::Folder& FolderIndex::folderOf(const std::string& path) {
  std::size_t cut = path.size();
  while (cut > 0 && !isSeparator(path[cut - 1])) --cut;
  // Entries are named in the form the recorded path has (relative or absolute, its separators).
  const std::string prefix = path.substr(0, cut);
  auto [it, inserted] = folders_.try_emplace(prefix);
  if (!inserted) return it->second;
  Folder& folder = it->second;
  namespace fs = std::filesystem;
  try {
    std::error_code ec;
    fs::directory_iterator entry(platform::fsPath(prefix.empty() ? "." : prefix), ec);
    for (; !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
      std::string name = prefix + platform::utf8Path(entry->path().filename());
      auto id = platform::fileIdentity(name);
      folder.entries.emplace_back(std::move(name), id);
    }
    if (ec) folder.complete = false;
  } catch (const std::exception&) {
    folder.complete = false;  // a name the platform cannot convert
  }
  return folder;
}

FolderIndex::Found FolderIndex::locate(const FileState& s) {
  Found out;
  if (auto here = platform::fileIdentity(s.FilePath)) {
    if (IsSame(*here, s.FileStateOS)) {
      out.path = s.FilePath;
      return out;
    }
  } else if (platform::fileStatus(s.FilePath)) {
    out.conclusive = false;  // the name is there, its identity could not be read
  }
  const Folder& folder = folderOf(s.FilePath);
  if (!folder.complete) out.conclusive = false;
  for (const auto& [name, id] : folder.entries) {
    if (!id) {
      out.conclusive = false;
      continue;
    }
    // Away from its name an identity alone is weak: a deleted file's number is soon reused.
    if (IsSame(*id, s.FileStateOS) && utils::GetFileFingerPrint(name) == s.FingerPrint) {
      out.path = name;
      return out;
    }
  }
  return out;
}

}  // namespace agent::mavro::file
