#include "platform/child.h"

#include <windows.h>
// bcrypt.h and sddl.h need the types of windows.h first.
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_wait.h"
#include "platform/windows/handle.h"
#include "platform/windows/os_error.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_math.h"

namespace agent::platform {
namespace {

using Clock = std::chrono::steady_clock;
using windows::Handle;

constexpr DWORD READ_CHUNK = 64 * 1024;
// Reads one look at a stream takes at most (1 MiB), so a child that writes without pause cannot
// keep a zero-limit wait() reading for ever.
constexpr int PUMP_READS = 16;
// Past its cap a stream is read one chunk per this much time: a child writing without pause then
// waits on its full pipe instead of keeping the waiting thread busy.
constexpr DWORD PACE_MS = 10;
// The exit code a killed child gets, as the system's own forced ends give.
constexpr UINT KILLED_EXIT_CODE = 1;

std::string lastError(std::string_view what) {
  return windows::osError(what, ::GetLastError());
}

struct PipeEnds {
  Handle read;   // ours, overlapped
  Handle write;  // the child's, inheritable
};

// Only the agent's own account may open the pipes: another local user could otherwise read a
// task's output or write into it. Built once: the process's user does not change.
PSECURITY_DESCRIPTOR ownerOnlyDescriptor() {
  static const PSECURITY_DESCRIPTOR descriptor = []() -> PSECURITY_DESCRIPTOR {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size ? size : 1);
    wchar_t* sid = nullptr;
    const bool ok =
        ::GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid);
    ::CloseHandle(token);
    if (!ok) return nullptr;
    const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR d = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &d,
                                                                nullptr))
      return nullptr;
    return d;  // kept for the life of the process
  }();
  return descriptor;
}

// An anonymous pipe cannot be read with a time limit or cancelled portably, so the pipe is a
// named one of our own, opened for overlapped reads on our side. Its name is random, so no one
// can create it first and wait for our child's output (FILE_FLAG_FIRST_PIPE_INSTANCE refuses a
// name that exists all the same).
std::expected<PipeEnds, std::string> makePipe() {
  unsigned char random[16];
  if (!BCRYPT_SUCCESS(
          ::BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return std::unexpected(std::string("cannot create a pipe: no random name"));
  }
  std::wstring name = L"\\\\.\\pipe\\agent-child-";
  static constexpr wchar_t HEX[] = L"0123456789abcdef";
  for (unsigned char b : random) {
    name.push_back(HEX[b >> 4]);
    name.push_back(HEX[b & 0xf]);
  }
  PSECURITY_DESCRIPTOR descriptor = ownerOnlyDescriptor();
  if (!descriptor) return std::unexpected(lastError("cannot create a pipe"));
  SECURITY_ATTRIBUTES ours{sizeof ours, descriptor, FALSE};
  PipeEnds p;
  p.read.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
      READ_CHUNK, 0, &ours));
  if (!p.read) return std::unexpected(lastError("cannot create a pipe"));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  p.write.reset(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherit,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.write) return std::unexpected(lastError("cannot open a pipe"));
  return p;
}

// One output stream: an overlapped read always under way while the stream is open.
class Capture {
 public:
  Capture(Handle pipe, std::size_t cap)
      : pipe_(std::move(pipe)), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), cap_(cap) {
    if (event_) issue(READ_CHUNK);
  }
  ~Capture() { cancel(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // False when the stream could not be set up for reading.
  bool ok() const { return static_cast<bool>(event_); }
  // The event of the read under way; null when none is.
  HANDLE event() const { return pending_ ? event_.get() : nullptr; }
  std::string takeText() { return std::move(text_); }

  // Whether what is kept has reached the cap: what comes now is read only to be dropped.
  bool full() const { return text_.size() >= cap_; }

  // Takes the reads that have finished, and starts the next, without waiting; one read only
  // once the stream is past its cap.
  void pump() {
    const int reads = full() ? 1 : PUMP_READS;
    for (int i = 0; i < reads && pending_ && HasOverlappedIoCompleted(&ov_); ++i) {
      collect(false);
      if (pipe_) issue(READ_CHUNK);
    }
  }

  // Takes what is in the pipe now, and no more: a background process that kept the pipe open
  // could otherwise keep this reading for ever. The stream is closed afterwards.
  void drainBuffered() {
    pump();
    cancel();
    while (pipe_) {
      DWORD avail = 0;
      if (::PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &avail, nullptr)) {
        if (avail == 0) break;
      } else if (::GetLastError() != ERROR_BROKEN_PIPE) {
        break;
      }
      // Data is there, or every writer is gone: either way the read returns at once.
      if (!issue(avail == 0 ? READ_CHUNK : std::min(avail, READ_CHUNK))) break;
      if (collect(true) == 0) break;
    }
    pipe_.reset();
  }

 private:
  // Starts a read; false when the stream has ended.
  bool issue(DWORD size) {
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_.get();
    if (::ReadFile(pipe_.get(), buf_, size, nullptr, &ov_) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return true;
    }
    pipe_.reset();  // ERROR_BROKEN_PIPE: every writer has closed its end
    return false;
  }

  // Takes the result of the read under way; the number of bytes, 0 when it has not finished
  // (without `wait`) or the stream has ended.
  DWORD collect(bool wait) {
    DWORD n = 0;
    if (!::GetOverlappedResult(pipe_.get(), &ov_, &n, wait ? TRUE : FALSE)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_IO_INCOMPLETE) return 0;
      pending_ = false;
      // Cancelled by us: the stream goes on, and what is in the pipe is still to be drained.
      if (err != ERROR_OPERATION_ABORTED) pipe_.reset();
      return 0;
    }
    pending_ = false;
    if (text_.size() < cap_) text_.append(buf_, std::min<std::size_t>(n, cap_ - text_.size()));
    return n;
  }

  // Stops the read under way and waits until the system lets go of the buffer; what it had
  // read by then is kept.
  void cancel() {
    if (!pending_) return;
    ::CancelIoEx(pipe_.get(), &ov_);
    collect(true);
  }

  Handle pipe_;
  Handle event_;
  std::size_t cap_;
  OVERLAPPED ov_{};
  bool pending_ = false;
  std::string text_;
  char buf_[READ_CHUNK];
};

class WinChild final : public Child {
 public:
  WinChild(Handle process, Handle job, int pid, Handle out, Handle err, std::size_t outCap,
           std::size_t errCap)
      : process_(std::move(process)),
        job_(std::move(job)),
        pid_(pid),
        out_(std::move(out), outCap),
        err_(std::move(err), errCap) {}

  ~WinChild() override {
    if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      ::TerminateJobObject(job_.get(), KILLED_EXIT_CODE);
    } else {
      // Ended by itself: what it left running in the background must outlive the job handle.
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION none{};
      ::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &none, sizeof none);
    }
  }

  bool ok() const { return out_.ok() && err_.ok(); }
  int pid() const override { return pid_; }

  std::optional<ChildResult> wait(std::optional<std::chrono::milliseconds> limit) override {
    if (result_) return result_;
    WaitPasses passes(limit, Clock::now());
    for (;;) {
      out_.pump();
      err_.pump();
      if (ended()) {
        finish();
        return result_;
      }
      if (passes.over()) return std::nullopt;
      const int pass = passes.nextPassMs(Clock::now());
      DWORD timeout = pass < 0 ? INFINITE : static_cast<DWORD>(pass);
      HANDLE handles[3] = {process_.get()};
      DWORD n = 1;
      for (Capture* c : {&out_, &err_}) {
        HANDLE e = c->event();
        if (!e) continue;
        if (c->full()) {
          timeout = std::min(timeout, PACE_MS);  // read at a bounded pace, not on every chunk
        } else {
          handles[n++] = e;
        }
      }
      if (::WaitForMultipleObjects(n, handles, FALSE, timeout) == WAIT_FAILED) {
        // Not expected with handles we own; keep the loop paced all the same.
        ::Sleep(std::min<DWORD>(timeout, 50));
      }
    }
  }

  std::expected<void, std::string> kill() override {
    if (ended()) return std::unexpected(std::string("the process has already ended"));
    killRequested_ = true;
    // The job holds the child and everything it started (unless that broke away on purpose).
    if (!::TerminateJobObject(job_.get(), KILLED_EXIT_CODE)) {
      auto error = lastError("cannot kill process " + std::to_string(pid_));
      if (ended()) return std::unexpected(std::string("the process has already ended"));
      return std::unexpected(error);
    }
    return {};
  }

 private:
  bool ended() const { return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }

  void finish() {
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    out_.drainBuffered();
    err_.drainBuffered();
    // No signals here: a child counts as killed when kill() ended it.
    const bool killed = killRequested_ && code == KILLED_EXIT_CODE;
    result_ =
        ChildResult{killed ? -1 : static_cast<int>(code), killed, out_.takeText(), err_.takeText()};
  }

  // The open handle keeps the PID from being handed to another process.
  Handle process_;
  Handle job_;
  const int pid_;
  Capture out_;
  Capture err_;
  std::atomic<bool> killRequested_ = false;
  std::optional<ChildResult> result_;
};

std::string startError(const ChildOptions& options, DWORD err) {
  if (!options.workingDirectory.empty()) {
    DWORD attrs = ::GetFileAttributesW(windows::toWide(options.workingDirectory).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      return windows::osError("working directory " + options.workingDirectory, ::GetLastError());
    }
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return windows::osError("working directory " + options.workingDirectory, ERROR_DIRECTORY);
    }
  }
  return windows::osError("cannot run " + options.argv.front(), err);
}

// The system would run a batch file through cmd.exe, which splits the command line by rules of
// its own that no quoting for programs survives.
bool isBatchFile(const std::wstring& program) {
  auto ext = std::filesystem::path(program).extension().wstring();
  return ::lstrcmpiW(ext.c_str(), L".bat") == 0 || ::lstrcmpiW(ext.c_str(), L".cmd") == 0;
}

// The program as a full path: CreateProcessW would take a bare name relative to the agent's
// folder, not the child's, and a full path leaves it nothing to search.
// `absolute` false: joined with the working directory only, not yet made absolute.
std::wstring programPath(const ChildOptions& options, bool absolute = true) {
  std::filesystem::path program(windows::toWide(options.argv.front()));
  if (program.is_relative() && !program.has_root_name() && !program.has_root_directory() &&
      !options.workingDirectory.empty()) {
    program = std::filesystem::path(windows::toWide(options.workingDirectory)) / program;
  }
  std::wstring given = program.wstring();
  if (!absolute) return given;
  DWORD n = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (n == 0) return given;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(given.c_str(), n, full.data(), nullptr);
  full.resize(n);
  return full;
}

std::wstring environmentFor(const std::vector<std::string>& extra) {
  std::vector<std::wstring> inherited;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    inherited = windows::environmentEntries(env);
    ::FreeEnvironmentStringsW(env);
  }
  std::vector<std::wstring> wideExtra;
  wideExtra.reserve(extra.size());
  for (const auto& e : extra) wideExtra.push_back(windows::toWide(e));
  return windows::environmentBlock(inherited, wideExtra);
}

// Only the listed handles reach the child, whatever else is inheritable at that moment (another
// thread's pipes for another child, say).
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritList() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST prepare() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return nullptr;
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return nullptr;
    }
    return list();
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }
  std::vector<HANDLE> handles_;
  std::vector<std::byte> storage_;
  bool ready_ = false;
};

std::expected<Handle, std::string> makeJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(lastError("cannot create a job object"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Should the agent die, its children go with it; and a crashing child ends instead of
  // waiting on an error dialog nobody will answer.
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return std::unexpected(lastError("cannot set up a job object"));
  }
  return job;
}

}  // namespace

std::expected<std::unique_ptr<Child>, std::string> Child::start(const ChildOptions& options) {
  if (options.argv.empty() || options.argv.front().empty()) {
    return std::unexpected(std::string("no program given"));
  }
  if (auto ok = windows::checkEnvironmentEntries(options.extraEnv); !ok) {
    return std::unexpected(ok.error());
  }
  std::vector<std::wstring> wideArgv;
  for (const auto& a : options.argv) wideArgv.push_back(windows::toWide(a));
  auto cmdline = windows::commandLine(wideArgv);
  if (!cmdline)
    return std::unexpected("cannot run " + options.argv.front() + ": " + cmdline.error());
  // "/bin/bash" or "C:bash" would be taken against the drive or folder of the moment, where any
  // local user may create the program: only a drive (or share) with its root is accepted, given
  // or reached from the working directory.
  if (const std::filesystem::path given(programPath(options, false));
      !given.has_root_name() || !given.has_root_directory()) {
    return std::unexpected("cannot run " + options.argv.front() + ": not a fully qualified path");
  }
  const std::wstring program = programPath(options);
  if (isBatchFile(program)) {
    return std::unexpected("cannot run " + options.argv.front() +
                           ": a batch file runs only through cmd.exe /c");
  }
  const std::wstring workDir = windows::toWide(options.workingDirectory);
  std::wstring env = environmentFor(options.extraEnv);

  auto out = makePipe();
  if (!out) return std::unexpected(out.error());
  auto err = makePipe();
  if (!err) return std::unexpected(err.error());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));
  if (!nul) return std::unexpected(lastError("cannot open NUL"));
  auto job = makeJob();
  if (!job) return std::unexpected(job.error());

  InheritList inheritList({nul.get(), out->write.get(), err->write.get()});
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out->write.get();
  si.StartupInfo.hStdError = err->write.get();
  si.lpAttributeList = inheritList.prepare();
  if (!si.lpAttributeList) return std::unexpected(lastError("cannot prepare the child process"));

  // Suspended until it is in the job, so nothing it starts can escape the job. No window: the
  // child gets a console of its own, out of reach of the agent's console events.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED |
                      CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), cmdline->data(), nullptr, nullptr, TRUE, flags, env.data(),
                        workDir.empty() ? nullptr : workDir.c_str(), &si.StartupInfo, &pi)) {
    return std::unexpected(startError(options, ::GetLastError()));
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (!::AssignProcessToJobObject(job->get(), process.get())) {
    auto error = lastError("cannot put the child process in a job");
    ::TerminateProcess(process.get(), KILLED_EXIT_CODE);
    return std::unexpected(error);
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    auto error = lastError("cannot resume the child process");
    ::TerminateJobObject(job->get(), KILLED_EXIT_CODE);
    return std::unexpected(error);
  }
  // Our copies of the write ends must go, or the reads would never see the end of the streams.
  out->write.reset();
  err->write.reset();
  auto child = std::make_unique<WinChild>(
      std::move(process), std::move(*job), static_cast<int>(pi.dwProcessId), std::move(out->read),
      std::move(err->read), options.maxStdoutBytes, options.maxStderrBytes);
  // Unread, the child would stall on a full pipe: it goes (with the object) instead.
  if (!child->ok()) return std::unexpected(lastError("cannot read the child's output"));
  return child;
}

}  // namespace agent::platform
