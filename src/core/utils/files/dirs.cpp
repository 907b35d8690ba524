/*
 * Finds the directory of the agent's executable and gives it in two spellings, one with forward
 * slashes and one in the platform's own form. Both public lookups go through agentDirectory, which
 * prefers the directory in argv[0] and falls back to the executable's own path. Only
 * GetWorkingPath keeps its answer, in a static string behind a mutex, and InWorkingPath builds on
 * it.
 */
#include "core/utils/files/dirs.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "core/logs/loggers.h"
#include "platform/files.h"
#include "platform/process.h"

namespace agent::utils {
namespace {

// The directory part of argv[0], made absolute. When the process was started through PATH (no
// directory in argv[0]) the executable's own path is the only reliable answer.
std::string agentDirectory(std::string* error) {
  std::string first = platform::argv0();
  std::filesystem::path p = platform::fsPath(first);
  // "./bin/agentd" has the parent "./bin" and is used; a bare "agentd" has none and takes the
  // fallback.
  if (first.empty() || !p.has_parent_path()) {
    std::string exe = platform::executablePath();
    if (exe.empty()) {
      if (error) *error = "cannot resolve the executable path of \"" + first + "\"";
      return {};
    }
    return platform::utf8Path(platform::fsPath(exe).parent_path());
  }
  std::string abs = platform::absolutePath(platform::utf8Path(p.parent_path()));
  if (abs.empty() && error) *error = "cannot make \"" + first + "\" absolute";
  // The size test keeps the root "/" from becoming an empty string, which callers read as failure.
  if (abs.size() > 1 && (abs.back() == '/' || abs.back() == '\\')) abs.pop_back();
  return abs;
}

}  // namespace

std::string GetCurrentDirectory() {
  std::string error;
  std::string dir = agentDirectory(&error);
  if (dir.empty()) {
    logs::logger().error("{}", error);
    return {};
  }
  std::replace(dir.begin(), dir.end(), '\\', '/');
  return dir;
}

std::string GetWorkingPath() {
  static std::mutex mu;
  static std::string workingPath;
  std::lock_guard lock(mu);
  if (!workingPath.empty()) return workingPath;
  std::string error;
  std::string dir = agentDirectory(&error);
  if (dir.empty()) {
    logs::kymoLogger().error("Get working path path failed and error is: {}", error);
    return {};
  }
  workingPath = platform::utf8Path(platform::fsPath(dir).make_preferred());
  return workingPath;
}

std::string InWorkingPath(const char* name) {
  std::string dir = GetWorkingPath();
  if (dir.empty()) return name;
  // `name` must be relative: joining an absolute path with `/` drops the directory on its left.
  return platform::utf8Path(platform::fsPath(dir) / name);
}

}  // namespace agent::utils
