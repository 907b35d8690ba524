/*
 * Gives access to the state of the running process: its program name, paths, environment, heap
 * setting, thread count and immediate exit. The string behind argv0 is shared, so setArgv0 has to
 * run before its readers.
 */
#include "platform/process.h"

#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace agent::platform {
namespace {
std::string& argv0Storage() {
  static std::string s;
  return s;
}
}  // namespace

void setArgv0(const char* a) {
  argv0Storage() = a ? a : "";
}
const std::string& argv0() {
  return argv0Storage();
}

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminator, so the length comes from its result.
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string currentWorkingDirectory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(path, ec);
  if (ec) return {};
  // Resolves "." and ".." by text alone, without looking at symbolic links: /a/b/../c becomes
  // /a/c.
  return p.lexically_normal().string();
}

void useOneHeap() {
  mallopt(M_ARENA_MAX, 1);
}

int processId() {
  return static_cast<int>(::getpid());
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "Threads:" is 8 characters long, and atoi skips the blank after it.
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool setEnv(const char* name, const std::string& value) {
  return ::setenv(name, value.c_str(), 1) == 0;
}

void exitNow(int status) {
  // Skips destructors and atexit handlers.
  std::_Exit(status);
}

}  // namespace agent::platform
