#pragma once
// File writing for ".tmp". Kept here until the shared file utilities offer the same.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/utils/errors.h"

namespace agent::upgrade {

// Creates `dir` (one level, 0777 before the process mask) unless the path can be examined.
// Logs "Create agent tmp dir failed, err:..." as a warning on failure.
utils::Result<void> createDir(const std::string& dir);

// Creates or truncates `path` with `perms` and writes `content`.
utils::Result<void> writeFile(const std::string& path, std::string_view content,
                              std::filesystem::perms perms);

// Writes `content` to `tmpPath` (same folder) and renames it over `path`, so `path` holds either
// its old or its new content, never a part.
utils::Result<void> writeFileAtomic(const std::string& path, const std::string& tmpPath,
                                    std::string_view content, std::filesystem::perms perms);

// Reads a whole file of at most `limit` bytes.
utils::Result<std::string> readFile(const std::string& path, std::size_t limit);

}  // namespace agent::upgrade
