// Who else may change a file the agent runs: the owner and DACL of the file and of every folder
// above it.
#include <windows.h>
// sddl.h and aclapi.h need the types of windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/windows/handle.h"
#include "platform/windows/paths.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_error.h"

namespace agent::platform {
namespace {

using windows::toUtf8;

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unreadable account";
  std::string out = toUtf8(text);
  ::LocalFree(text);
  return out;
}

// The accounts that may change what the agent runs: its own, SYSTEM, the administrators and
// TrustedInstaller (which owns what Windows installs).
class TrustedAccounts {
 public:
  TrustedAccounts() {
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      DWORD size = 0;
      ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      std::vector<unsigned char> buf(size ? size : 1);
      if (::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
        add(sidText(user).c_str());
      }
      ::CloseHandle(token);
    }
    add("S-1-5-18");                                                        // SYSTEM
    add("S-1-5-32-544");                                                    // Administrators
    add("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");  // TrustedInstaller
  }
  ~TrustedAccounts() {
    for (PSID sid : sids_) ::LocalFree(sid);
  }
  TrustedAccounts(const TrustedAccounts&) = delete;
  TrustedAccounts& operator=(const TrustedAccounts&) = delete;

  bool contains(PSID sid) const {
    for (PSID s : sids_)
      if (::EqualSid(s, sid)) return true;
    return false;
  }

 private:
  void add(const char* text) {
    PSID sid = nullptr;
    if (::ConvertStringSidToSidW(windows::toWide(text).c_str(), &sid)) sids_.push_back(sid);
  }
  std::vector<PSID> sids_;
};

const TrustedAccounts& trusted() {
  static const TrustedAccounts accounts;
  return accounts;
}

// What lets another account change an object anywhere on the path: taking it over, or
// (on a folder) deleting or renaming what lies in it; DELETE on a folder lets it be renamed away
// and replaced where its parent accepts new folders, as the root of a system drive does for every
// user.
constexpr ACCESS_MASK TAKE_OVER = WRITE_DAC | WRITE_OWNER | GENERIC_ALL | DELETE;
// On the file itself, and on the folder it lies in: changing its bytes, or putting a file beside
// it (a library beside a program is loaded before the system's). Adding to a folder further up
// replaces nothing that exists, which is why the root's "create folders" right for every user
// does not count.
constexpr ACCESS_MASK CHANGE_CONTENT =
    FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | FILE_DELETE_CHILD;

enum class Level { File, OwnFolder, Above };

std::optional<std::string> examine(const std::wstring& path, Level level) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, &sd);
  // The extended-length prefix is how the path is reached, not how anybody writes it.
  std::string name = toUtf8(path);
  if (name.starts_with("\\\\?\\UNC\\")) {
    name = "\\\\" + name.substr(8);
  } else if (name.starts_with("\\\\?\\")) {
    name = name.substr(4);
  }
  if (rc != ERROR_SUCCESS) return name + " cannot be examined: " + windows::errorMessage(rc);
  std::optional<std::string> why;
  const ACCESS_MASK refused =
      level == Level::Above ? TAKE_OVER | FILE_DELETE_CHILD : TAKE_OVER | CHANGE_CONTENT;
  if (!owner || !trusted().contains(owner)) {
    why = name + " belongs to " + (owner ? sidText(owner) : std::string("no account"));
  } else if (!dacl) {
    why = name + " has no access list: everyone may change it";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && !why; ++i) {
      ACE_HEADER* ace = nullptr;
      if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
      // Only entries that grant, and that apply to this object rather than to what is created
      // inside it; a conditional entry is counted as granting.
      if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE &&
          ace->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
        continue;
      if (ace->AceFlags & INHERIT_ONLY_ACE) continue;
      // The callback entry starts as the plain one does.
      auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = &allowed->SidStart;
      if ((allowed->Mask & refused) == 0 || trusted().contains(sid) || ::EqualSid(sid, owner))
        continue;
      why = name + " can be changed by " + sidText(sid);
    }
  }
  ::LocalFree(sd);
  return why;
}

}  // namespace

std::optional<std::string> writableByOthers(const std::string& path) {
  // The final path, links and junctions resolved, so the folders examined are the ones the file
  // really lies in.
  windows::Handle file(windows::openForAttributes(path));
  if (!file) return path + " cannot be examined: " + windows::lastErrorMessage();
  std::wstring real(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(file.get(), real.data(),
                                                static_cast<DWORD>(real.size()), VOLUME_NAME_DOS);
    if (n == 0) return path + " cannot be examined: " + windows::lastErrorMessage();
    if (n < real.size()) {
      real.resize(n);
      break;
    }
    real.resize(n);
  }
  // "\\?\C:\a\b" or "\\?\UNC\server\share\a": the prefix is kept, so long paths stay usable; the
  // root is the drive's or the share's.
  std::size_t rootEnd = real.find(L'\\', 4);
  if (real.starts_with(L"\\\\?\\UNC\\")) {
    rootEnd = real.find(L'\\', 8);
    if (rootEnd != std::wstring::npos) rootEnd = real.find(L'\\', rootEnd + 1);
  }
  if (rootEnd == std::wstring::npos) rootEnd = real.size();
  Level level = Level::File;
  for (std::wstring p = real;;) {
    const bool atRoot = p.size() <= rootEnd + 1;
    if (auto why = examine(atRoot && p.size() == rootEnd ? p + L"\\" : p, level)) return why;
    if (atRoot) break;
    const auto cut = p.rfind(L'\\');
    if (cut == std::wstring::npos || cut < rootEnd) break;
    p.resize(cut == rootEnd ? rootEnd + 1 : cut);
    level = level == Level::File ? Level::OwnFolder : Level::Above;
  }
  return std::nullopt;
}

}  // namespace agent::platform
