#pragma once
// Where the agent lives. Configuration files sit beside the executable (GetCurrentDirectory);
// the fuse and lock files use the same directory in the platform's own form (GetWorkingPath);
// collection records use the process's working directory.
#include <string>

namespace agent::utils {

// Absolute directory of the first command-line word, with every '\' turned into '/'. Empty (and
// the error logged on the common logger) when it cannot be built.
std::string GetCurrentDirectory();

// The same directory in the platform's own form; cached after the first success. Empty (and the
// error logged on kymoLogger) on failure, retried at the next call.
std::string GetWorkingPath();

// `name` in the working path; `name` alone (relative to the process's directory) when that
// path cannot be found, which has been logged.
std::string InWorkingPath(const char* name);

}  // namespace agent::utils
