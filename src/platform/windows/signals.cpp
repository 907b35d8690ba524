#include "platform/signals.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/windows/console_events.h"

namespace agent::platform {
namespace {

// Windows has no signals; these numbers stand for the console events (and for signalProcess()),
// so the handler table keeps the numbers of the Linux build.
constexpr std::array<int, 11> TAKEN_OVER = {1, 2, 3, 10, 12, 13, 14, 15, 20, 21, 22};
constexpr int SIG_INT = 2;
constexpr int SIG_QUIT = 3;
constexpr int SIG_TERM = 15;

bool takenOver(int sig) {
  return std::find(TAKEN_OVER.begin(), TAKEN_OVER.end(), sig) != TAKEN_OVER.end();
}

// Signals not yet taken by waitSignal(). As with POSIX signals, one already pending is not queued
// twice, which also bounds the queue. Never destroyed: the console handler runs on a thread of
// the system's and may still fire while the process exits.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> queue;
};

Pending& pending() {
  static auto* p = new Pending;
  return *p;
}

void enqueue(int sig) {
  auto& p = pending();
  {
    std::lock_guard lock(p.mu);
    if (std::find(p.queue.begin(), p.queue.end(), sig) == p.queue.end()) p.queue.push_back(sig);
  }
  p.cv.notify_all();
}

}  // namespace

BOOL WINAPI windows::consoleControlHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      enqueue(SIG_INT);
      return TRUE;
    case CTRL_BREAK_EVENT:
      enqueue(SIG_QUIT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      enqueue(SIG_TERM);
      ::Sleep(INFINITE);  // the process ends when the agent's handling exits it
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      return TRUE;
    default:
      return FALSE;
  }
}

void blockAgentSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    pending();  // created before the handler can first run
    ::SetConsoleCtrlHandler(windows::consoleControlHandler, TRUE);
  });
}

void holdStopSignals() {
  blockAgentSignals();
}

std::optional<int> waitSignal(std::chrono::milliseconds timeout) {
  // Clamped so the deadline the wait computes cannot overflow.
  timeout = std::clamp(timeout, std::chrono::milliseconds(0),
                       std::chrono::milliseconds(std::chrono::hours(24 * 365)));
  auto& p = pending();
  std::unique_lock lock(p.mu);
  if (!p.cv.wait_for(lock, timeout, [&p] { return !p.queue.empty(); })) return std::nullopt;
  const int sig = p.queue.front();
  p.queue.pop_front();
  return sig;
}

// The names of the Linux build, for the Linux numbers.
std::string signalName(int sig) {
  static constexpr std::array<const char*, 32> NAMES = {
      nullptr,                     // 0
      "hangup",                    // 1
      "interrupt",                 // 2
      "quit",                      // 3
      "illegal instruction",       // 4
      "trace/breakpoint trap",     // 5
      "aborted",                   // 6
      "bus error",                 // 7
      "floating point exception",  // 8
      "killed",                    // 9
      "user defined signal 1",     // 10
      "segmentation fault",        // 11
      "user defined signal 2",     // 12
      "broken pipe",               // 13
      "alarm clock",               // 14
      "terminated",                // 15
      nullptr,                     // 16 (stack fault, unnamed on Linux too)
      "child exited",              // 17
      "continued",                 // 18
      "stopped (signal)",          // 19
      "stopped",                   // 20
      "stopped (tty input)",       // 21
      "stopped (tty output)",      // 22
      "urgent I/O condition",      // 23
      "CPU time limit exceeded",   // 24
      "file size limit exceeded",  // 25
      "virtual timer expired",     // 26
      "profiling timer expired",   // 27
      "window changed",            // 28
      "I/O possible",              // 29
      "power failure",             // 30
      "bad system call",           // 31
  };
  if (sig > 0 && sig < static_cast<int>(NAMES.size()) && NAMES[static_cast<std::size_t>(sig)])
    return NAMES[static_cast<std::size_t>(sig)];
  return "signal " + std::to_string(sig);
}

// There is no way to raise a console event in this process alone (GenerateConsoleCtrlEvent
// reaches every process of the console), so the signal goes straight into the queue the console
// handler fills. Numbers outside the taken-over set have no Windows meaning and are refused.
bool signalProcess(int sig) {
  if (!takenOver(sig)) return false;
  enqueue(sig);
  return true;
}

}  // namespace agent::platform
