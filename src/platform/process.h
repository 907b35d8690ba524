#pragma once
// The running process: how it was started, its id, its environment, its exit.
#include <optional>
#include <string>

namespace agent::platform {

// Records argv[0]; called first thing in main. Until then argv0() is empty.
void setArgv0(const char* argv0);
// The first command-line word the process was started with.
const std::string& argv0();

// Absolute path of the running executable, or empty when it cannot be found.
std::string executablePath();

// The process's current working directory, or empty.
std::string currentWorkingDirectory();

// Makes `path` absolute against the current working directory and normalises it lexically.
// Empty when that fails.
std::string absolutePath(const std::string& path);

int processId();

// Serves every thread's allocations from one heap. The agent's threads sleep almost all the time;
// an allocator arena per thread would keep memory for each of them. Call first in main.
void useOneHeap();

// The number of threads the process runs now; 0 when it cannot be read.
int threadCount();

std::optional<std::string> getEnv(const char* name);
bool setEnv(const char* name, const std::string& value);

// Ends the process at once with `status`, running no destructors or atexit handlers.
[[noreturn]] void exitNow(int status);

}  // namespace agent::platform
