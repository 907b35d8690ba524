/*
 * Runs agent.exe inside a job object and reports on it through Win32 handles. start() drops the
 * previous job and process, makes a fresh job and puts the new agent in it; exitStatus() and
 * endJob() then work on those two handles. The stop command is a second agent.exe with a handle of
 * its own, never assigned to the job, so release() and endJob() leave it alone.
 */
#include "korvane/windows/job_agent.h"

#include <vector>

namespace agent::korvane {

namespace {

void closeHandle(HANDLE& h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

DWORD millis(std::chrono::milliseconds d) {
  // INFINITE (0xFFFFFFFF) means no time limit to Win32, so a long limit stops one short of it:
  // 5,000,000,000 ms becomes 4,294,967,294.
  return static_cast<DWORD>(std::min<long long>(d.count(), INFINITE - 1));
}

}  // namespace

std::string lastErrorText(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

JobAgent::JobAgent(std::wstring folder)
    : folder_(std::move(folder)), exe_(folder_ + L"\\agent.exe") {}

JobAgent::~JobAgent() {
  release();
  closeHandle(stopCommand_);
}

void JobAgent::release() {
  closeHandle(process_);
  closeHandle(job_);  // kill-on-close ends whatever was left in it
}

std::expected<PROCESS_INFORMATION, std::string> JobAgent::launch(const std::wstring& args,
                                                                 bool suspended) {
  // The quotes keep a folder with spaces in one piece; args brings its own leading space, as in "
  // stop".
  std::wstring cmd = L"\"" + exe_ + L"\"" + args;
  // CreateProcessW may write to its command line, so it gets a mutable, null-terminated copy.
  std::vector<wchar_t> line(cmd.begin(), cmd.end());
  line.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (suspended ? CREATE_SUSPENDED : 0);
  if (!CreateProcessW(exe_.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                      folder_.c_str(), &si, &pi)) {
    return std::unexpected(lastErrorText("CreateProcess"));
  }
  return pi;
}

std::expected<std::uint32_t, std::string> JobAgent::start() {
  release();
  job_ = CreateJobObjectW(nullptr, nullptr);
  if (!job_) return std::unexpected(lastErrorText("CreateJobObject"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    // Taken before release(), whose CloseHandle calls could replace the last error.
    auto why = lastErrorText("SetInformationJobObject");
    release();
    return std::unexpected(why);
  }
  // Suspended until it is in the job, so nothing it starts can escape the job.
  auto pi = launch(L"", true);
  if (!pi) {
    release();
    return std::unexpected(pi.error());
  }
  if (!AssignProcessToJobObject(job_, pi->hProcess)) {
    auto why = lastErrorText("AssignProcessToJobObject");
    // Still suspended and outside the job, so closing the job would not end it.
    TerminateProcess(pi->hProcess, 1);
    CloseHandle(pi->hThread);
    CloseHandle(pi->hProcess);
    release();
    return std::unexpected(why);
  }
  ResumeThread(pi->hThread);
  CloseHandle(pi->hThread);
  process_ = pi->hProcess;
  return static_cast<std::uint32_t>(pi->dwProcessId);
}

std::optional<std::int32_t> JobAgent::exitStatus() {
  // A zero timeout only looks; empty means either still running or never started.
  if (!process_ || WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return static_cast<std::int32_t>(code);
}

bool JobAgent::endJob(std::chrono::milliseconds limit) {
  if (!job_) return true;
  TerminateJobObject(job_, 1);
  // Termination is only requested above, so wait for the process itself; false means it outlasted
  // the limit.
  return !process_ || WaitForSingleObject(process_, millis(limit)) == WAIT_OBJECT_0;
}

std::expected<void, std::string> JobAgent::startStopCommand() {
  // Closing the handle does not end an earlier stop command, it only lets go of it.
  closeHandle(stopCommand_);
  auto pi = launch(L" stop", false);
  if (!pi) return std::unexpected(pi.error());
  CloseHandle(pi->hThread);
  stopCommand_ = pi->hProcess;
  return {};
}

std::optional<std::int32_t> JobAgent::waitStopCommand(std::chrono::milliseconds limit) {
  if (!stopCommand_ || WaitForSingleObject(stopCommand_, millis(limit)) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(stopCommand_, &code);
  return static_cast<std::int32_t>(code);
}

void JobAgent::killStopCommand() {
  if (stopCommand_) TerminateProcess(stopCommand_, 1);
}

}  // namespace agent::korvane
