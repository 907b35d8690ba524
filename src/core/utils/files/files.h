#pragma once
// File helpers shared by the services: listing log files by pattern, ordering them by age, a
// file's identity from its first line, and writing small files safely.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/utils/text/errors.h"
#include "platform/files.h"

namespace agent::utils {

struct FileListing {
  std::vector<std::string> files;
  // How each of `files` looked when it was listed (same index): size, time, identity.
  std::vector<platform::FileSighting> sightings;
  std::optional<Error> err;  // set: the listing stopped early; `files` holds what came before
};

// What one pass over the topics (an extraction tick) has read of the file system: each folder's
// names, each path's look and the agent's own files, read once and handed to every listing of
// the pass that asks again. It must not outlive the pass, or it hides changes. Not thread-safe.
class ScanCache {
 public:
  const std::vector<std::string>& folderNames(const std::string& dir);
  const std::expected<platform::FileSighting, std::error_code>& sighting(const std::string& path);
  const std::vector<platform::StateOS>& ownFiles(const std::string& agentDir);

 private:
  std::unordered_map<std::string, std::vector<std::string>> folders_;
  std::unordered_map<std::string, std::expected<platform::FileSighting, std::error_code>> seen_;
  std::unordered_map<std::string, std::vector<platform::StateOS>> own_;
};

// Lists the files matched by `path`, one pattern or several separated by ",". Patterns are
// expanded in order (see glob.h for the wildcards; "/" becomes the platform's separator), each
// giving its matches in lexical order; directories, compressed files and dot files are dropped.
// Stops at the first malformed pattern (its error) or the first pattern that matches nothing
// (logdErrors().NoMatchedFileFound), returning the files of the patterns before it.
// The agent's own files are never listed, whatever name reaches them: its configuration files
// beside the executable (conf.json, conf_kymo.json, conf_mavro.json, conf_assistant.json,
// logs_config.xml), the plug-in list and whatever is in ".tmp". `agentDir` is the executable's
// directory (GetCurrentDirectory() for the first form).
FileListing GetAllFilesFromDirectoryPath(const std::string& path);

// The patterns of a topic's path: its parts between commas, as they are.
std::vector<std::string> splitAtComma(const std::string& s);
FileListing GetAllFilesFromDirectoryPath(const std::string& path, const std::string& agentDir);
// The same within a pass: folders and files already read by `cache` are not read again.
FileListing GetAllFilesFromDirectoryPath(const std::string& path, ScanCache& cache);
FileListing GetAllFilesFromDirectoryPath(const std::string& path, const std::string& agentDir,
                                         ScanCache& cache);

// The same paths ordered by modification time, oldest first, to the nanosecond; equal times keep
// their order. A file whose time cannot be read (deleted since it was listed) comes first, in its
// original order, so the caller meets it soon and finds it gone.
std::vector<std::string> FileListSortTimeAsc(const std::vector<std::string>& fileStrArr);

// False when ".zip", ".tar", ".gz" or ".rar" appears anywhere in the path.
bool isNotCompressedFile(std::string_view file);
// False when the path's last element begins with ".".
bool isNotTempFile(std::string_view file);

// True when the path can be examined and is a directory (decideDirBool) or is not one
// (!decideDirBool).
bool IsFileOrDir(const std::string& fileName, bool decideDirBool);
// True when the path leads (through symbolic links) to a regular file.
bool IsRegularFile(const std::string& path);
// True when the path can be examined.
bool IsFileExist(const std::string& path);

// Creates `dir` (one level, 0777 less the process mask) unless the path can already be examined.
// Failures are logged as a warning on kymoLogger and returned.
Result<void> CreateDir(const std::string& dir);

// The MD5 (32 lower-case hex digits) of the file's first line without leading and trailing white
// space (space, \t, \n, \v, \f, \r). Empty when that line is blank or the file cannot be read;
// an open failure is logged on mavroLogger. Memory stays bounded whatever the line's length.
std::string GetFileFingerPrint(const std::string& filePath);

// Replaces `path` with `content` so that a crash at any point leaves either the old or the new
// file whole: writes a temporary file beside it, flushes it to the disk and renames it over
// `path`. The new file gets `perm` (less the process mask). Nothing is logged; on failure the
// target is untouched and the temporary file removed.
Result<void> WriteFileAtomic(const std::string& path, std::string_view content, unsigned perm);

// Creates `dir` and its missing parents; those it creates get 0750 (less what the platform
// cannot express).
Result<void> CreateDirChain(const std::string& dir);

// The whole content of a file; the error names the path and the system's reason.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace agent::utils
