/*
 * Signals are collected synchronously: the taken-over set is blocked in the thread mask and then
 * fetched one at a time with sigtimedwait(), without installing a handler. blockAgentSignals() has
 * to come before waitSignal(), because a signal that is not blocked takes its default action
 * instead of staying pending. signalProcess() feeds the same path from inside the process.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <initializer_list>

namespace agent::platform {
namespace {

// What a console user or a service manager can send. SIGKILL and SIGSTOP cannot be caught or
// blocked on Linux, so a kill -9 ends the agent without notice whatever the handler table says.
// Fault signals (SIGSEGV, SIGBUS, ...) are left to their default action.
constexpr std::initializer_list<int> TAKEN_OVER = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                                   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                                                   SIGTSTP, SIGTTIN, SIGTTOU};

sigset_t takenOver() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : TAKEN_OVER) sigaddset(&set, s);
  return set;
}

}  // namespace

void blockAgentSignals() {
  sigset_t set = takenOver();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// SIG_BLOCK adds to the mask, so a later blockAgentSignals() keeps these three blocked, and a stop
// request that is already pending is still there for waitSignal().
void holdStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A zero or negative timeout polls once. Standard signals do not queue, so several SIGHUPs sent
// before a call come back as one.
std::optional<int> waitSignal(std::chrono::milliseconds timeout) {
  sigset_t set = takenOver();
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed on each pass, so repeated interruptions cannot stretch the wait past the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::nanoseconds(0);
    timespec ts{};
    // tv_nsec has to stay below one second: 1.5 s left gives tv_sec 1 and tv_nsec 500,000,000.
    ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return sig;
    // EINTR means a signal outside the set was handled, so the loop waits again for what is left.
    // A timeout (EAGAIN) or another error ends as nullopt.
    if (errno != EINTR || left.count() == 0) return std::nullopt;
  }
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return "signal " + std::to_string(sig);
  }
}

bool signalProcess(int sig) {
  // kill() on the own pid makes the signal pending for the process as a whole, where the waiting
  // thread can fetch it; raise() would direct it at the calling thread alone.
  return ::kill(::getpid(), sig) == 0;
}

}  // namespace agent::platform
