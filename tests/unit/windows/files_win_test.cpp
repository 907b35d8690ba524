// The Windows file layer: wide and long paths, truncation, replacement, times, identity, ACLs.
#include <windows.h>
// aclapi.h needs the types of windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/file_identity.h"
#include "platform/files.h"
#include "unit/windows/win_test_support.h"

namespace platform = agent::platform;
using platform::OpenMode;
using platform::WritableFile;
using wintest::toWide;

namespace {

// Paths the agent meets on Windows: plain, with spaces and non-ASCII letters, and past MAX_PATH.
std::vector<std::string> awkwardPaths(const wintest::TempDir& dir) {
  // Each round adds 26 characters, so the loop stops after 12 rounds at 312. The length comes from
  // many short folder names because a single name has a much lower limit of its own.
  std::string deep;
  while (deep.size() < 300) deep += "a fairly long folder name\\";
  return {dir.file("plain.txt"), dir.file("with space\\ünïcødé 文件 ✓.txt"),
          dir.file(deep + "deep file.txt")};
}

// Runs the whole life of a file and returns the first error. An empty error code means success, so
// callers assert that the result is false. The result of close is passed on too, since a write can
// still fail there.
std::error_code write(const std::string& path, std::string_view text, OpenMode how,
                      unsigned perm = 0644) {
  auto f = WritableFile::open(path, how, perm);
  if (!f) return f.error();
  if (auto ec = f->writeAll(text)) return ec;
  if (auto ec = f->sync()) return ec;
  return f->close();
}

TEST(FilesWin, WriteReplaceAndExamineAwkwardPaths) {
  wintest::TempDir dir;
  const auto paths = awkwardPaths(dir);
  // Guards the test itself: if the last path were not past MAX_PATH, counted in UTF-16 units as
  // Windows does, the long path case would prove nothing.
  ASSERT_GT(toWide(paths.back()).size(), std::size_t{MAX_PATH});
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(write(path + ".new", "new content", OpenMode::CreateNew));
    // The old text is longer than the new one, so bytes left over from it would show up in the
    // comparison after the replacement.
    ASSERT_FALSE(write(path, "old content, longer", OpenMode::CreateOrTruncate));

    ASSERT_FALSE(platform::replaceFile(path + ".new", path));
    EXPECT_EQ(wintest::readFile(path), "new content");
    EXPECT_FALSE(wintest::exists(path + ".new"));

    EXPECT_TRUE(platform::fileIdentity(path).has_value());
    const auto mtime = platform::modificationTimeNs(path);
    ASSERT_TRUE(mtime.has_value());
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // An hour of slack absorbs clock differences but still catches a wrong unit or epoch: a time
    // counted from 1601 would be off by more than three centuries.
    EXPECT_LT(std::abs(now - *mtime), std::int64_t{3600} * 1'000'000'000) << "ns since 1970";
  }
}

TEST(FilesWin, OpenModes) {
  wintest::TempDir dir;
  const auto path = dir.file("f.txt");
  ASSERT_FALSE(write(path, "first, a long line", OpenMode::CreateNew));

  auto again = WritableFile::open(path, OpenMode::CreateNew, 0644);
  ASSERT_FALSE(again);
  // Comparing with std::errc goes through the mapping of the error's category, so the code itself
  // can remain a Windows one, as the next check requires.
  EXPECT_EQ(again.error(), std::errc::file_exists) << again.error().message();
  EXPECT_EQ(again.error().category(), std::system_category());

  // Truncation keeps the file's attributes (CREATE_ALWAYS would refuse a hidden file).
  ASSERT_TRUE(::SetFileAttributesW(toWide(path).c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_FALSE(write(path, "2nd", OpenMode::CreateOrTruncate));
  EXPECT_EQ(wintest::readFile(path), "2nd");
  EXPECT_TRUE(::GetFileAttributesW(toWide(path).c_str()) & FILE_ATTRIBUTE_HIDDEN);

  auto missingDir = WritableFile::open(dir.str() + "\\no such dir\\f", OpenMode::CreateNew, 0644);
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error(), std::errc::no_such_file_or_directory);

  // A moved-from file refuses work; the moved-to one still writes.
  auto f = WritableFile::open(path, OpenMode::CreateOrTruncate, 0644);
  ASSERT_TRUE(f);
  WritableFile g = std::move(*f);
  EXPECT_EQ(f->writeAll("x"), std::errc::bad_file_descriptor);
  EXPECT_FALSE(g.writeAll("y"));
  EXPECT_FALSE(g.close());
  // The open had already emptied the file of "2nd" and the refused "x" left nothing behind, so "y"
  // is the whole content.
  EXPECT_EQ(wintest::readFile(path), "y");
}

TEST(FilesWin, ReplaceAndDirectorySyncErrors) {
  wintest::TempDir dir;
  EXPECT_EQ(platform::replaceFile(dir.file("missing"), dir.file("target")),
            std::errc::no_such_file_or_directory);
  EXPECT_FALSE(platform::syncDirectory(dir.str()));
  // Here a true value is an error code that is set, so these checks expect a failure.
  EXPECT_TRUE(platform::syncDirectory(dir.file("no such dir")));
  ASSERT_FALSE(write(dir.file("plain"), "x", OpenMode::CreateNew));
  EXPECT_TRUE(platform::syncDirectory(dir.file("plain"))) << "a file is not a folder";
}

// Virus scanners, indexers and backup tools open the files the agent replaces (its record files)
// for a moment. Where the system renames with POSIX semantics a holder that shares deletion does
// not stand in the way at all; otherwise (older systems, Wine) the rename is refused while any
// holder is open. Either way the replacement goes through once the holder lets go.
TEST(FilesWin, ReplacingAFileThatAnotherHandleHoldsOpenForAMoment) {
  wintest::TempDir dir;
  const auto path = dir.file("record.json");
  ASSERT_FALSE(write(path, "old", OpenMode::CreateNew));
  struct Case {
    const char* holder;
    DWORD share;
  };
  for (const Case& c :
       {Case{"shares everything", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        Case{"shares reading only", FILE_SHARE_READ}}) {
    SCOPED_TRACE(c.holder);
    HANDLE held = ::CreateFileW(toWide(path).c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The content names the holder, so the second round cannot pass on what the first one left in
    // the file.
    const std::string content = std::string("new, ") + c.holder;
    ASSERT_FALSE(write(path + ".new", content, OpenMode::CreateNew));
    // The handle is closed from another thread because replaceFile blocks this one: it has to
    // outlast the 300 ms during which the file is held.
    std::thread holder([&] {
      ::Sleep(300);
      ::CloseHandle(held);
    });
    const std::error_code replaced = platform::replaceFile(path + ".new", path);
    // Join before any check. The thread uses locals of this round by reference, and destroying a
    // thread that was not joined would end the whole test program.
    holder.join();
    EXPECT_FALSE(replaced) << replaced.message();
    EXPECT_EQ(wintest::readFile(path), content);
  }
}

TEST(FilesWin, ModificationTimeToTheTick) {
  wintest::TempDir dir;
  const auto path = dir.file("timed");
  ASSERT_FALSE(write(path, "x", OpenMode::CreateNew));
  // 2020-01-02T03:04:05.1234567Z in 100 ns ticks since 1601.
  constexpr std::int64_t kUnixNs = 1577934245'123456700;
  // 1577934245123456700 / 100 is 15779342451234567 ticks since 1970; adding the ticks between 1601
  // and 1970 gives 132224078451234567. The nanoseconds end in 00, so the division loses nothing
  // and the time read back can be compared exactly.
  const std::uint64_t ticks = kUnixNs / 100 + 116444736000000000ull;
  // FILETIME holds the count in two halves, the low 32 bits first. The cast drops the upper bits
  // for the first half and the shift brings them down for the second.
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  HANDLE h = ::CreateFileW(toWide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
  ::CloseHandle(h);
  EXPECT_EQ(platform::modificationTimeNs(path), kUnixNs);
  EXPECT_TRUE(platform::modificationTimeNs(dir.str()).has_value()) << "folders too";
  EXPECT_EQ(platform::modificationTimeNs(dir.file("missing")), std::nullopt);
}

TEST(FilesWin, IdentityFollowsTheFileNotTheName) {
  wintest::TempDir dir;
  const auto log = dir.file("app.log");
  const auto rotated = dir.file("app.log.1");
  ASSERT_FALSE(write(log, "line 1\n", OpenMode::CreateNew));
  const auto original = platform::fileIdentity(log);
  ASSERT_TRUE(original);
  // An identity whose index was never filled in would be equal for every file, and the comparisons
  // below would pass without meaning anything.
  EXPECT_NE(original->IdxHi + original->IdxLo, 0u);

  {  // appending keeps it
    HANDLE h = ::CreateFileW(toWide(log).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ::WriteFile(h, "line 2\n", 7, &n, nullptr);
    ::CloseHandle(h);
  }
  EXPECT_EQ(platform::fileIdentity(log), original);

  ASSERT_TRUE(::MoveFileExW(toWide(log).c_str(), toWide(rotated).c_str(), 0));
  EXPECT_EQ(platform::fileIdentity(rotated), original) << "renamed, still the same file";

  // The original still exists under its rotated name, so the file system cannot hand its index to
  // the new file. Had it been deleted, the index might be reused and the two could look the same.
  ASSERT_FALSE(write(log, "new file\n", OpenMode::CreateNew));
  const auto recreated = platform::fileIdentity(log);
  ASSERT_TRUE(recreated);
  EXPECT_NE(*recreated, *original) << "a new file under the old name";
  EXPECT_EQ(recreated->Vol, original->Vol);

  EXPECT_EQ(platform::fileIdentity(dir.file("missing")), std::nullopt);
}

// The DACL of `path`: whether it is protected from inheritance, and the SIDs it grants to.
struct Dacl {
  bool protectedFromInheritance = false;
  std::vector<std::string> grantees;
};

// Reads the ACL back through the Windows API, independently of the code under test. If it cannot
// be read, the result is empty and unprotected, which fails the check that the user is among the
// grantees.
Dacl daclOf(const std::string& path) {
  PACL dacl = nullptr;
  // The descriptor owns the memory that dacl points into, so it is freed only after the entries
  // have been walked.
  PSECURITY_DESCRIPTOR sd = nullptr;
  Dacl out;
  std::wstring w = toWide(path);
  if (::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.protectedFromInheritance = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // Entries of other types, such as denials, are passed over: they do not grant access, and the
    // cast above fits only this type.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* sid = nullptr;
    // SidStart is just the first word of a SID of variable length stored inside the entry, so its
    // address serves as the SID.
    if (::ConvertSidToStringSidW(&allowed->SidStart, &sid)) {
      out.grantees.push_back(wintest::toUtf8(sid));
      ::LocalFree(sid);
    }
  }
  ::LocalFree(sd);
  return out;
}

std::string processUserSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  // Receives a TOKEN_USER followed by the SID it points to, so the buffer must stay alive until
  // the SID has been converted. A SID takes at most 68 bytes, which leaves ample room.
  unsigned char buf[256];
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
  ::CloseHandle(token);
  wchar_t* sid = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid);
  std::string out = wintest::toUtf8(sid);
  ::LocalFree(sid);
  return out;
}

TEST(FilesWin, OwnerOnlyBitsGiveAPrivateAcl) {
  wintest::TempDir dir;
  const auto secret = dir.file("secret");
  ASSERT_FALSE(write(secret, "k", OpenMode::CreateNew, 0600));
  const Dacl priv = daclOf(secret);
  const std::string user = processUserSid();
  const std::vector<std::string> allowed = {user, "S-1-5-18", "S-1-5-32-544"};
  // The user has to be listed, while SYSTEM and Administrators merely may be: the loop below
  // rejects strangers but does not demand all three.
  EXPECT_NE(std::find(priv.grantees.begin(), priv.grantees.end(), user), priv.grantees.end());
  for (const auto& sid : priv.grantees)
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), sid), allowed.end())
        << sid << ": only the user, SYSTEM and Administrators";

  const auto shared = dir.file("shared");
  ASSERT_FALSE(write(shared, "k", OpenMode::CreateNew, 0644));
  // Taken before the second write, which asks for 0600 on a file that already exists; the grantees
  // must be the same afterwards.
  const Dacl before = daclOf(shared);
  // An existing file keeps its ACL whatever the bits.
  ASSERT_FALSE(write(shared, "k2", OpenMode::CreateOrTruncate, 0600));
  EXPECT_EQ(daclOf(shared).grantees, before.grantees);

  // Wine keeps no ACLs: it reports one made from the Unix mode bits, never protected.
  if (wintest::underWine()) GTEST_SKIP() << "Wine does not store the ACL's protection";
  // These two checks come last because the skip above leaves the test, and the grantee checks
  // should still run under Wine.
  EXPECT_TRUE(priv.protectedFromInheritance);
  EXPECT_FALSE(before.protectedFromInheritance) << "inherits the folder's ACL";
}

}  // namespace
