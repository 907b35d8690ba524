// korvane.exe: the Windows service that runs the agent and keeps it running. The rules are in
// korvane/supervisor.h; this file is the service control manager's side and the wait between
// passes.
#include <windows.h>

#include <cstdio>
#include <mutex>

#include "korvane/rotating_log.h"
#include "korvane/supervisor.h"
#include "korvane/windows/job_agent.h"
#include "korvane/windows/service_config.h"

namespace {

using namespace agent::korvane;

constexpr std::uintmax_t LOG_MAX_BYTES = 1024 * 1024;

// Each report sends the whole status afresh, so every state has to name the controls it accepts;
// stop-pending accepts none, which keeps further stop requests away once stopping has begun.
class WinServiceControl : public ServiceControl {
 public:
  explicit WinServiceControl(SERVICE_STATUS_HANDLE h) : handle_(h) {}
  void running() override {
    // Pre-shutdown gives the stop the time the service asks for (up to the manager's limit,
    // 3 minutes by default); a plain shutdown notice leaves it a few seconds.
    set(SERVICE_RUNNING, 0, 0,
        SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN);
  }
  void stopPending(std::uint32_t checkpoint, std::chrono::milliseconds waitHint) override {
    set(SERVICE_STOP_PENDING, checkpoint, static_cast<DWORD>(waitHint.count()), 0);
  }
  void stopped() override { set(SERVICE_STOPPED, 0, 0, 0); }
  void startPending() { set(SERVICE_START_PENDING, 1, 5000, 0); }

 private:
  void set(DWORD state, DWORD checkpoint, DWORD hint, DWORD accepted) {
    std::lock_guard lock(mu_);
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = accepted;
    s.dwCheckPoint = checkpoint;
    s.dwWaitHint = hint;
    SetServiceStatus(handle_, &s);
  }
  SERVICE_STATUS_HANDLE handle_;
  std::mutex mu_;
};

// Links the control handler to the service thread. Manual-reset, so it stays set once a stop is
// asked for, and created before running() first announces that stops are accepted.
HANDLE stopEvent = nullptr;

// Runs on the dispatcher's thread and must return quickly, so it only sets the event and leaves
// the stopping to serviceMain.
DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN:
      SetEvent(stopEvent);  // the service thread reports stop-pending as it stops
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

std::wstring ownFolder() {
  wchar_t path[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(SERVICE_NAME, control, nullptr);
  if (!handle) return;
  WinServiceControl scm(handle);
  scm.startPending();
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  std::wstring folder = ownFolder();
  RotatingLog log(std::filesystem::path(folder) / "logs" / "korvane.log", LOG_MAX_BYTES);
  const auto& clock = agent::runtime::systemClock();
  // A failed set-up step is logged and the service starts all the same.
  for (auto why : {protectFolder(folder), setRecoveryActions()}) {
    if (!why.empty()) log.line(utcStamp(clock.now()) + " service set-up: " + why);
  }
  JobAgent agentExe(folder);
  Supervisor sup(clock, agentExe, scm, log);
  scm.running();
  for (;;) {
    auto next = sup.tick();
    DWORD timeout = INFINITE;
    // max() means nothing is due, so only an event ends the wait.
    if (next != agent::runtime::SteadyClock::time_point::max()) {
      // Rounded up, so the wait does not end just before the due time: 0.4 ms left waits 1 ms, not
      // 0. A time already past gives 0 and the next tick follows at once.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - clock.steadyNow());
      timeout = static_cast<DWORD>(std::max<long long>(left.count(), 0));
    }
    // Read again on each pass, because a restart inside tick() replaces the handle.
    HANDLE waits[2] = {stopEvent, agentExe.processHandle()};
    // An ended process's handle stays signalled and would end every wait at once, so it is
    // included only while the supervisor counts the agent as running.
    DWORD count = sup.agentRunning() && waits[1] ? 2 : 1;
    // With both signalled the lowest index is returned, so a stop request wins over the agent's
    // end. The agent's end or a timeout leads to another tick.
    if (WaitForMultipleObjects(count, waits, FALSE, timeout) == WAIT_OBJECT_0) break;
  }
  sup.stop();
}

}  // namespace

int wmain(int, wchar_t**) {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(SERVICE_NAME), serviceMain},
                                  {nullptr, nullptr}};
  // Blocks until the service has stopped; it fails at once when the program is started from a
  // console, hence the message.
  if (!StartServiceCtrlDispatcherW(table)) {
    std::fprintf(stderr, "korvane runs as the Windows service \"korvane\" (error %lu)\n",
                 GetLastError());
    return 1;
  }
  return 0;
}
