#pragma once
// tests/child_helper as a child process: a program that does the same steps on every system (its
// main.cpp lists them), so a test of processes states one contract for both builds.
//
//   auto child = platform::Child::start(testsupport::childHelper({"sleep:600000"}));
#include <filesystem>
#include <string>
#include <vector>

#include "platform/child.h"

namespace testsupport {

// The helper's fully qualified path in this build (under Wine, on drive Z:).
std::string childHelperPath();

// Options that run the helper with `steps`.
agent::platform::ChildOptions childHelper(std::vector<std::string> steps);

// The helper's name as the system lists it ("child_helper", "child_helper.exe"), and this test
// program's.
std::string childHelperName();
std::string testProgramName();

// The process id a child wrote to `file` (the helper's spawn step, a script's `echo $!`), once
// the file holds a whole line; 0 when it never did within a minute.
int readPidFile(const std::filesystem::path& file);

// The calling thread's id as the system numbers it (not a process id anywhere).
int currentThreadId();

}  // namespace testsupport
