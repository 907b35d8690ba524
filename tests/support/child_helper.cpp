/*
 * Runs a helper program as a child process and reads back the process ids that children leave in
 * files. The helper's path is put into the form the system needs, then becomes the first argument,
 * with the steps after it. The names and thread id differ by platform, so each system gets its own
 * definitions.
 */
#include "support/child_helper.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "support/wait.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace testsupport {

std::string childHelperPath() {
  std::string path = CHILD_HELPER;
#ifdef _WIN32
  // Built on the Linux side; under Wine its folder is on drive Z:, and a program must be named
  // by a fully qualified path.
  if (path.starts_with('/')) path = "Z:" + path;
  // Runs after the drive is added, so "/b/x.exe" ends as "Z:" followed by the same path with
  // backslashes.
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

agent::platform::ChildOptions childHelper(std::vector<std::string> steps) {
  agent::platform::ChildOptions o;
  o.argv = {childHelperPath()};
  o.argv.insert(o.argv.end(), steps.begin(), steps.end());
  return o;
}

int readPidFile(const std::filesystem::path& file) {
  int pid = 0;
  waitUntil(
      [&] {
        std::ifstream in(file);
        std::string line;
        // Reaching the end of the file here means the newline is not written yet: "12" may be the
        // start of "1234", so the read is tried again.
        if (!std::getline(in, line) || in.eof()) return false;
        pid = std::atoi(line.c_str());
        return pid > 0;
      },
      std::chrono::seconds(60));
  return pid;
}

#ifdef _WIN32
std::string childHelperName() {
  return "child_helper.exe";
}
std::string testProgramName() {
  return "unit_tests.exe";
}
int currentThreadId() {
  return static_cast<int>(::GetCurrentThreadId());
}
#else
std::string childHelperName() {
  return "child_helper";
}
std::string testProgramName() {
  return "unit_tests";
}
int currentThreadId() {
  return static_cast<int>(::syscall(SYS_gettid));
}
#endif

}  // namespace testsupport
