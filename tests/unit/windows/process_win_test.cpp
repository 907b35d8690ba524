// The running process on Windows: paths, environment, threads, standard streams, exit.
#include <windows.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/file_identity.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/wait.h"
#include "unit/windows/win_test_support.h"

namespace platform = agent::platform;
using wintest::toUtf8;
using wintest::toWide;

namespace {

// Calls the platform layer's process functions in the live test process and compares the results
// with direct Win32 and C runtime calls. The tests change state shared by the whole process, so
// the current directory and the variables are put back or removed for the tests that follow. Two
// tests need a second process: one starts a renamed copy of this program, the other uses a death
// test. Both pass a file path to the child through the environment and judge it by its exit code
// and that file.
constexpr const char* ARGV0_OUT = "AGENT_TEST_ARGV0_OUT";

TEST(ProcessWin, ExecutablePathNamesThisProgram) {
  const std::string exe = platform::executablePath();
  EXPECT_TRUE(std::filesystem::path(toWide(exe)).is_absolute()) << exe;
  EXPECT_TRUE(exe.ends_with(".exe")) << exe;
  EXPECT_TRUE(platform::fileIdentity(exe).has_value()) << exe;
}

TEST(ProcessWin, WorkingDirectoryAndAbsolutePathsWithNonAsciiNames) {
  wintest::TempDir dir;
  const std::string folder = dir.file("目录 ü\\x");
  // Makes only the last folder of the path, so the parent must exist by now; finding the folder
  // already there is fine.
  ASSERT_TRUE(::CreateDirectoryW(toWide(folder).c_str(), nullptr) ||
              ::GetLastError() == ERROR_ALREADY_EXISTS);
  const std::wstring before = std::filesystem::current_path().wstring();
  ASSERT_TRUE(::SetCurrentDirectoryW(toWide(folder).c_str()));
  // Results are only collected here and compared once the old directory is back, because Windows
  // will not remove a folder that is a process's current directory.
  const std::string cwd = platform::currentWorkingDirectory();
  // "." drops out and "b/.." cancels, leaving a\c.txt. This test creates no "a", so the path has
  // to resolve without it existing.
  const std::string absolute = platform::absolutePath("a/./b/../c.txt");
  const std::string parent = platform::absolutePath("..");
  ::SetCurrentDirectoryW(before.c_str());

  EXPECT_EQ(cwd, folder);
  EXPECT_EQ(absolute, folder + "\\a\\c.txt");
  EXPECT_EQ(parent, dir.file("目录 ü"));
  EXPECT_EQ(platform::absolutePath("C:/x/./y/../z"), "C:\\x\\z");
  // Empty input stays empty instead of turning into the current directory.
  EXPECT_EQ(platform::absolutePath(""), "");
}

TEST(ProcessWin, ThreadCountFollowsThreads) {
  const int base = platform::threadCount();
  ASSERT_GT(base, 0);
  testsupport::Gate release;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&release] { release.wait(); });
  // EXPECT rather than ASSERT: returning early would destroy joinable threads, which ends the
  // whole program.
  EXPECT_TRUE(testsupport::waitUntil([&] { return platform::threadCount() == base + 3; }))
      << platform::threadCount() << " threads, expected " << base + 3;
  // Must come before the joins, or they would wait forever on threads held at the gate.
  release.open();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(testsupport::waitUntil([&] { return platform::threadCount() == base; }));
}

TEST(ProcessWin, EnvironmentHoldsUnicodeAndEmptyValues) {
  const char* name = "AGENT_WIN_TEST_VAR";
  EXPECT_EQ(platform::getEnv(name), std::nullopt);

  // The last character lies beyond U+FFFF: four bytes in UTF-8 and a surrogate pair in UTF-16, so
  // the conversion is tested both ways.
  ASSERT_TRUE(platform::setEnv(name, "värde 值 \xF0\x9F\x98\x80"));
  EXPECT_EQ(platform::getEnv(name), "värde 值 \xF0\x9F\x98\x80");
  wchar_t raw[64] = {};
  ASSERT_GT(::GetEnvironmentVariableW(L"AGENT_WIN_TEST_VAR", raw, 64), 0u);
  EXPECT_EQ(std::wstring(raw), L"v\u00e4rde \u503c \U0001F600") << "children inherit this copy";

  ASSERT_TRUE(platform::setEnv(name, "plain"));
  ASSERT_NE(std::getenv(name), nullptr) << "the C runtime's copy follows";
  EXPECT_STREQ(std::getenv(name), "plain");

  // Set but empty is not unset (TZ="" means UTC).
  ASSERT_TRUE(platform::setEnv(name, ""));
  EXPECT_EQ(platform::getEnv(name), std::string());

  EXPECT_FALSE(platform::setEnv("", "x"));
  // An environment entry is stored as name=value, so a name containing "=" could not be told from
  // a shorter name with a longer value.
  EXPECT_FALSE(platform::setEnv("A=B", "x"));
  ::SetEnvironmentVariableW(L"AGENT_WIN_TEST_VAR", nullptr);
}

TEST(ProcessWin, SetArgv0PutsStandardStreamsInBinaryMode) {
  // Starting from text mode means that binary mode found below can only come from setArgv0().
  for (FILE* stream : {stdout, stderr}) _setmode(_fileno(stream), _O_TEXT);
  platform::setArgv0("not the real argv0");
  EXPECT_EQ(platform::argv0(), "not the real argv0") << "a value that is not argv[0] is kept";
  for (FILE* stream : {stdout, stderr}) {
    // _setmode returns the mode it replaces.
    EXPECT_EQ(_setmode(_fileno(stream), _O_BINARY), _O_BINARY);
  }
}

// Run only as the child of the next test, in a copy of this program under a non-ASCII name.
TEST(ProcessWinChild, DISABLED_RecordArgv0) {
  const auto out = platform::getEnv(ARGV0_OUT);
  ASSERT_TRUE(out);
  // The runtime's narrow argv[0] has been through the ANSI code page, so characters may already be
  // lost when setArgv0() receives it.
  platform::setArgv0(__argv[0]);
  auto f = platform::WritableFile::open(*out, platform::OpenMode::CreateNew, 0644);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->writeAll(platform::argv0()));
}

TEST(ProcessWin, Argv0KeepsNamesTheAnsiCodePageCannotHold) {
  wintest::TempDir dir;
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const std::string copy = dir.file("程序 ü.exe");
  ASSERT_TRUE(::CopyFileW(self, toWide(copy).c_str(), TRUE));
  const std::string out = dir.file("argv0.txt");

  // The copy's name contains a space, and with no separate program name given to CreateProcessW
  // the quotes mark where the program ends. The string is not const because that call may write to
  // it.
  std::wstring cmd = L"\"" + toWide(copy) +
                     L"\" --gtest_also_run_disabled_tests "
                     L"--gtest_filter=ProcessWinChild.DISABLED_RecordArgv0";
  // Set before the start because the child inherits the environment as it is at that moment;
  // removing it afterwards does not affect the child's copy.
  ASSERT_TRUE(platform::setEnv(ARGV0_OUT, out));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started =
      ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  ::SetEnvironmentVariableW(toWide(ARGV0_OUT).c_str(), nullptr);
  ASSERT_TRUE(started);
  ::WaitForSingleObject(pi.hProcess, 60'000);
  // Stays a failure if the exit code cannot be read; a child still running after the wait reports
  // 259, which fails as well.
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u);
  // The exit code alone proves little, since a filter that matches no test can also end with 0.
  EXPECT_EQ(wintest::readFile(out), copy);
}

TEST(ProcessWin, ExitNowSkipsExitHandlers) {
  // The death-test child runs this body again; it takes the parent's marker from the environment.
  constexpr const char* MARKER = "AGENT_TEST_EXIT_MARKER";
  // Filled only in the parent, so the death-test child neither makes nor removes a folder of its
  // own.
  std::optional<wintest::TempDir> dir;
  auto marker = platform::getEnv(MARKER);
  if (!marker) {
    dir.emplace();
    marker = dir->file("atexit ran");
    ASSERT_TRUE(platform::setEnv(MARKER, *marker));
  }
  // Static because the exit handler captures nothing and would run after this function's locals
  // are out of reach.
  static std::string path;
  path = *marker;
  auto child = [] {
    std::atexit(
        [] { (void)platform::WritableFile::open(path, platform::OpenMode::CreateNew, 0644); });
    platform::exitNow(7);
  };
  // The child ends inside this statement; only the parent goes on to the lines below. A normal
  // exit(7) would pass here too, so the missing marker file is what shows that the handlers were
  // skipped.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(7), "");
  ::SetEnvironmentVariableW(toWide(MARKER).c_str(), nullptr);
  EXPECT_FALSE(wintest::exists(path)) << "an exit handler ran";
}

}  // namespace
