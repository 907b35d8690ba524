// Who else may change a plug-in file, read from the owner and DACL of the file and its folders.
// Each case sets the access list explicitly. Wine keeps no access list: it turns the one given into
// Unix mode bits (a write right for Everyone becomes the "others" write bit) and reports one made
// from those bits (SYSTEM and the owner in full, Everyone with the "others" bits), so an Everyone
// entry goes through Wine and back while an entry for a group does not.
#include <windows.h>
// aclapi.h and sddl.h need the types of windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "unit/windows/win_test_support.h"

namespace platform = agent::platform;
using wintest::toWide;

namespace {

std::wstring processUser() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buf[256];
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
  ::CloseHandle(token);
  wchar_t* sid = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid);
  std::wstring out = sid;
  ::LocalFree(sid);
  return out;
}

// Replaces the access list of `path` by the protected one `sddl` describes ("D:P(...)").
void setDacl(const std::string& path, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring wide = toWide(path);
  const DWORD rc = ::SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  ASSERT_EQ(rc, DWORD{ERROR_SUCCESS}) << path;
}

void writeFile(const std::string& path) {
  HANDLE h = ::CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  ::CloseHandle(h);
}

TEST(WriteAccessWin, OnlyTheAgentAndTheAdministratorsMayChangeAPluginOrItsFolders) {
  const std::wstring me = processUser();
  // What an installer under Program Files gives: the system, the administrators and the agent's
  // account in full, users read and run.
  const std::wstring guarded =
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me + L")(A;OICI;0x1200a9;;;BU)";
  const std::wstring everyoneWrites =
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me + L")(A;OICI;FA;;;WD)";
  const std::wstring usersWrite =
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me + L")(A;OICI;0x1301bf;;;BU)";
  struct Case {
    const char* name;
    std::wstring top, folder, file;  // "" leaves the one given at creation
    bool refused;
    bool wineCanTell;
  };
  const Case cases[] = {
      {"all guarded", guarded, guarded, guarded, false, true},
      {"everyone writes the file", guarded, guarded, everyoneWrites, true, true},
      {"everyone writes its folder", guarded, everyoneWrites, guarded, true, true},
      {"everyone writes a folder further up", everyoneWrites, guarded, guarded, true, true},
      {"users write its folder", guarded, usersWrite, guarded, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.wineCanTell && wintest::underWine()) continue;
    wintest::TempDir dir;
    const std::string file = dir.file("top\\plugins\\probe.exe");
    writeFile(file);
    // Children first: a protected list set on a folder is not pushed down onto them.
    setDacl(file, c.file);
    setDacl(dir.str() + "\\top\\plugins", c.folder);
    setDacl(dir.str() + "\\top", c.top);
    const auto why = platform::writableByOthers(file);
    EXPECT_EQ(why.has_value(), c.refused) << why.value_or("");
  }
}

TEST(WriteAccessWin, WhatCannotBeExaminedIsRefused) {
  wintest::TempDir dir;
  const auto why = platform::writableByOthers(dir.file("missing.exe"));
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("missing.exe"), std::string::npos) << *why;
}

TEST(WriteAccessWin, AnEveryoneEntrySaysWhoAndWhere) {
  wintest::TempDir dir;
  const std::string file = dir.file("plugins\\probe.exe");
  writeFile(file);
  setDacl(dir.str() + "\\plugins",
          L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + processUser() + L")(A;OICI;FA;;;WD)");
  const auto why = platform::writableByOthers(file);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("plugins"), std::string::npos) << *why;
  EXPECT_EQ(why->find("probe.exe"), std::string::npos) << "the folder, not the file: " << *why;
  EXPECT_NE(why->find("S-1-1-0"), std::string::npos) << *why;
  EXPECT_EQ(why->find("\\\\?\\"), std::string::npos) << *why;
}

}  // namespace
