#include "platform/files.h"

#include <windows.h>
// sddl.h needs the types of windows.h first.
#include <sddl.h>
// aclapi.h needs the types of windows.h first.
#include <aclapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd_stream.h"
#include "platform/windows/paths.h"
#include "platform/windows/win_error.h"

// Permission bits on Windows. Files carry ACLs, not mode bits, so `perm` is mapped as follows:
//   - no bit for group or others (0600, 0700, 0400): the file is created with a protected ACL that
//     grants full control to the process's user, SYSTEM and Administrators only — what POSIX
//     "owner only" protects against (other users reading it) without locking out the machine's
//     administrators, who could take ownership anyway;
//   - any bit for group or others: the file inherits the folder's ACL, the Windows default.
// Write bits are not mapped onto the read-only attribute: unlike a missing POSIX write bit, that
// attribute also forbids deleting the file and replacing it by rename, which the agent does to its
// own files. Execute bits have no meaning (Windows runs by file extension). There is no process
// mask. As on POSIX, an existing file keeps its ACL.

namespace agent::platform {
namespace {

using windows::lastErrorCode;
using windows::win32Path;

// The owner-only security descriptor, built once: the process's user does not change.
class PrivateDescriptor {
 public:
  // `aceFlags`: "" for a file, "OICI" for a folder whose new files and folders inherit the ACL.
  explicit PrivateDescriptor(const wchar_t* aceFlags = L"") {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      error_ = lastErrorCode();
      return;
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size ? size : 1);
    wchar_t* sid = nullptr;
    if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size) ||
        !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      error_ = lastErrorCode();
      ::CloseHandle(token);
      return;
    }
    ::CloseHandle(token);
    // P: not inheriting from the folder; FA: all access.
    const std::wstring f(aceFlags);
    std::wstring sddl = L"D:P(A;" + f + L";FA;;;" + std::wstring(sid) + L")(A;" + f +
                        L";FA;;;SY)(A;" + f + L";FA;;;BA)";
    user_.assign(buf.begin(), buf.end());
    ::LocalFree(sid);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor_, nullptr)) {
      descriptor_ = nullptr;
      error_ = lastErrorCode();
    }
  }
  ~PrivateDescriptor() {
    if (descriptor_) ::LocalFree(descriptor_);
  }
  PrivateDescriptor(const PrivateDescriptor&) = delete;
  PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;

  PSECURITY_DESCRIPTOR get() const { return descriptor_; }
  std::error_code error() const { return error_; }
  // The process's user, or nullptr.
  PSID user() const {
    return user_.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
  }
  PACL dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (!descriptor_ || !::GetSecurityDescriptorDacl(descriptor_, &present, &acl, &defaulted))
      return nullptr;
    return present ? acl : nullptr;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  std::vector<unsigned char> user_;
  std::error_code error_;
};

const PrivateDescriptor& privateDescriptor() {
  static const PrivateDescriptor d;
  return d;
}
const PrivateDescriptor& privateFolderDescriptor() {
  static const PrivateDescriptor d(L"OICI");
  return d;
}

std::error_code badHandle() {
  return std::make_error_code(std::errc::bad_file_descriptor);
}

}  // namespace

struct WritableFile::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

WritableFile::WritableFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<WritableFile, std::error_code> WritableFile::open(const std::string& path,
                                                                OpenMode how, unsigned perm) {
  // Not inheritable: a child process must not keep the agent's files open.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if ((perm & 077) == 0) {
    const auto& d = privateDescriptor();
    if (!d.get()) return std::unexpected(d.error());
    sa.lpSecurityDescriptor = d.get();
  }
  // OPEN_ALWAYS and a truncation rather than CREATE_ALWAYS: CREATE_ALWAYS resets the attributes
  // of an existing file and refuses hidden or system files, where O_TRUNC keeps everything.
  const DWORD disposition = how == OpenMode::CreateNew ? CREATE_NEW : OPEN_ALWAYS;
  // Append-only access makes the system put every write at the current end of the file.
  const DWORD access =
      how == OpenMode::Append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_READ | GENERIC_WRITE;
  // FILE_SHARE_DELETE lets others rename or delete the file while it is open, as on POSIX.
  HANDLE h = ::CreateFileW(win32Path(path).c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastErrorCode());
  if (how == OpenMode::CreateOrTruncate && ::GetLastError() == ERROR_ALREADY_EXISTS &&
      !::SetEndOfFile(h)) {  // the position of a fresh handle is 0
    auto ec = lastErrorCode();
    ::CloseHandle(h);
    return std::unexpected(ec);
  }
  return WritableFile(std::make_unique<Impl>(Impl{h}));
}

WritableFile::WritableFile(WritableFile&& other) noexcept = default;

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WritableFile::~WritableFile() {
  close();
}

std::error_code WritableFile::writeAll(std::string_view data) {
  if (!impl_ || impl_->handle == INVALID_HANDLE_VALUE) return badHandle();
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(impl_->handle, data.data(), chunk, &written, nullptr)) return lastErrorCode();
    data.remove_prefix(written);
  }
  return {};
}

std::error_code WritableFile::sync() {
  if (!impl_ || impl_->handle == INVALID_HANDLE_VALUE) return badHandle();
  return ::FlushFileBuffers(impl_->handle) ? std::error_code() : lastErrorCode();
}

std::error_code WritableFile::close() {
  if (!impl_ || impl_->handle == INVALID_HANDLE_VALUE) return {};
  HANDLE h = impl_->handle;
  impl_->handle = INVALID_HANDLE_VALUE;
  return ::CloseHandle(h) ? std::error_code() : lastErrorCode();
}

// WRITE_THROUGH returns only once the rename is on the disk, which is what syncDirectory() adds
// on POSIX.
namespace {

// FILE_RENAME_INFO as FileRenameInfoEx reads it (Windows 10 1607 on): flags in place of the
// ReplaceIfExists byte. mingw-w64's headers know neither the class nor the flags.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
struct RenameInfoEx {
  DWORD flags;
  HANDLE rootDirectory;
  DWORD fileNameLength;  // bytes
  WCHAR fileName[1];
};

// One rename. Through the source's handle with POSIX semantics first: a target another process
// holds open (with delete sharing) is replaced, where the classic rename is refused. Where the
// system or the file system does not offer it, the classic rename.
std::error_code renameOnce(const std::wstring& from, const std::wstring& to) {
  HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastErrorCode();
  const DWORD nameBytes = static_cast<DWORD>(to.size() * sizeof(WCHAR));
  std::vector<unsigned char> buf(sizeof(RenameInfoEx) + nameBytes);
  auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->rootDirectory = nullptr;
  info->fileNameLength = nameBytes;
  std::copy(to.begin(), to.end(), info->fileName);
  const bool renamed =
      ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size())) != 0;
  const DWORD err = renamed ? ERROR_SUCCESS : ::GetLastError();
  // What MOVEFILE_WRITE_THROUGH does for the classic rename: the rename is on the disk on return.
  if (renamed) ::FlushFileBuffers(h);
  ::CloseHandle(h);
  if (renamed) return {};
  // An unknown information class comes back as an invalid parameter.
  if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED &&
      err != ERROR_INVALID_FUNCTION) {
    return {static_cast<int>(err), std::system_category()};
  }
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? std::error_code()
             : lastErrorCode();
}

// Failures another process's handle causes, which end when it closes the file.
bool heldByAnother(const std::error_code& ec) {
  return ec.value() == ERROR_SHARING_VIOLATION || ec.value() == ERROR_ACCESS_DENIED ||
         ec.value() == ERROR_LOCK_VIOLATION;
}

}  // namespace

std::error_code replaceFile(const std::string& from, const std::string& to) {
  constexpr DWORD kRetryForMs = 10'000;
  constexpr DWORD kPauseMs = 50;
  const std::wstring source = win32Path(from);
  const std::wstring target = win32Path(to);
  const ULONGLONG start = ::GetTickCount64();
  for (;;) {
    const std::error_code ec = renameOnce(source, target);
    if (!ec || !heldByAnother(ec) || ::GetTickCount64() - start >= kRetryForMs) return ec;
    ::Sleep(kPauseMs);
  }
}

// Windows has no directory sync (renames are made durable by replaceFile's write-through), so
// this only reports a folder that is not there, as the POSIX version does.
std::error_code syncDirectory(const std::string& dir) {
  const DWORD attributes = ::GetFileAttributesW(win32Path(dir.empty() ? "." : dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastErrorCode();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return {ERROR_DIRECTORY, std::system_category()};
  return {};
}

std::optional<std::int64_t> modificationTimeNs(const std::string& path) {
  HANDLE h = windows::openForAttributes(path);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  FILETIME written{};
  const bool ok = ::GetFileTime(h, nullptr, nullptr, &written) != 0;
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  // FILETIME counts 100 ns steps since 1601-01-01 UTC.
  constexpr std::int64_t kFrom1601To1970 = 116444736000000000;
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
  return clampedNs(ticks - kFrom1601To1970, 100);
}

std::expected<FileSighting, std::error_code> fileSighting(const std::string& path) {
  HANDLE h = windows::openForAttributes(path);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(windows::lastErrorCode());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  const auto err = ok ? std::error_code() : windows::lastErrorCode();
  ::CloseHandle(h);
  if (!ok) return std::unexpected(err);
  FileSighting out;
  FileStatus& st = out.status;
  st.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  if (st.regular) {
    st.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  // FILETIME counts 100 ns steps since 1601-01-01 UTC.
  constexpr std::int64_t kFrom1601To1970 = 116444736000000000;
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  st.mtimeNs = clampedNs(ticks - kFrom1601To1970, 100);
  out.identity = StateOS{info.nFileIndexHigh, info.nFileIndexLow, info.dwVolumeSerialNumber};
  return out;
}

std::expected<FileStatus, std::error_code> fileStatus(const std::string& path) {
  auto seen = fileSighting(path);
  if (!seen) return std::unexpected(seen.error());
  return seen->status;
}

std::expected<std::unique_ptr<std::istream>, std::error_code> openForReading(
    const std::string& path) {
  const std::wstring wide = win32Path(path);
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A directory cannot be opened without backup semantics (it answers "access denied").
    const auto ec = lastErrorCode();
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::unexpected(notRegularFile());
    }
    return std::unexpected(ec);
  }
  // Pipes and character devices can be opened by name too; only a file on a disk is read.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    return std::unexpected(notRegularFile());
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    const auto ec = std::make_error_code(std::errc::too_many_files_open);
    ::CloseHandle(h);
    return std::unexpected(ec);
  }
  return std::make_unique<FdStream>(fd);
}

std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(windows::toWide(utf8));
}

std::string utf8Path(const std::filesystem::path& p) {
  return windows::toUtf8(p.native());
}

std::error_code makeFilePrivate(std::FILE* file) {
  if (file == nullptr) return badHandle();
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE) return badHandle();
  const auto& d = privateDescriptor();
  PACL dacl = d.dacl();
  if (!dacl) return d.error() ? d.error() : badHandle();
  const DWORD rc = ::SetSecurityInfo(
      handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  return rc == ERROR_SUCCESS ? std::error_code()
                             : std::error_code(static_cast<int>(rc), std::system_category());
}

std::error_code createPrivateDirectories(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path target = fsPath(dir);
  if (dir.empty() || std::filesystem::is_directory(target, ec)) return {};
  if (target.has_parent_path() && target.parent_path() != target &&
      target.parent_path() != target.root_path()) {
    if (auto parent = createPrivateDirectories(utf8Path(target.parent_path()))) return parent;
  }
  const auto& d = privateFolderDescriptor();
  if (!d.get()) return d.error();
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), d.get(), FALSE};
  if (!::CreateDirectoryW(win32Path(dir).c_str(), &sa) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return lastErrorCode();
  return {};
}

}  // namespace agent::platform
