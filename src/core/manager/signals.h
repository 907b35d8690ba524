#pragma once
// The agent's orderly ends. The signal task receives what the operating system delivers and runs
// the handler registered for it; the shutdown notice sends one last heartbeat ("stopped" or
// "upgrading") and ends the process with status 0, whatever came of the send.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <thread>

#include "core/channel/hb_entity.h"
#include "core/context/service_context.h"
#include "core/heartbeat/ports.h"
#include "core/runtime/channel.h"
#include "core/utils/text/errors.h"

namespace agent::manager {

inline constexpr int SIG_STOP = 3;      // from the "stop" command
inline constexpr int SIG_UPGRADE = 15;  // from the "upgrade" command; also the termination signal
inline constexpr int SigUserStop = 20;  // ends the agent without notice (SIGTSTP on Linux)
inline constexpr int SIG_KILL = 9;      // registered, though Linux never lets a process catch it
inline constexpr int SIG_TERMINATE = 15;

inline constexpr std::size_t SIGNAL_CHAN_CAPACITY = 10;

using SignalHandler = std::function<void(int)>;

class SignalSet {
 public:
  // Adds the pair unless `s` has a handler already: the first registration wins.
  void Register(int s, SignalHandler handler);
  // Runs the handler of `sig`; the error "No handler available for signal <name>" when none.
  utils::Result<void> Handle(int sig) const;

 private:
  std::map<int, SignalHandler> m;
};

// The table of the signal task: 9 and 15 → HandleSignalDirect, 20 → ExitBySigUserStop.
SignalSet agentSignalSet(context::ServiceContext& ctx, const heartbeat::Ports& ports);

// Moves the signals the platform delivers into `queue` from a thread of its own, which waits in
// turns of `turn` (so it stops within one turn). A signal that finds the queue full is dropped.
class SignalSubscription {
 public:
  SignalSubscription(runtime::Channel<int>& queue, std::chrono::milliseconds turn);

 private:
  std::jthread thread_;
};

// One turn of the signal task: waits at most `turn` for a signal on `queue` and runs its handler,
// logging a missing one. False when no signal came.
bool handleSignalOnce(const runtime::Clock& clock, const SignalSet& set,
                      runtime::Channel<int>& queue, std::chrono::milliseconds turn,
                      std::stop_token stop = {});

// The signal task body: builds the table, subscribes, and dispatches until `stop`.
void HandleSignal(context::ServiceContext& ctx, const heartbeat::Ports& ports,
                  std::stop_token stop);

// Blocks the taken-over signals on the calling (main) thread, then launches HandleSignal on a
// thread that lives as long as the process. Call it before any other long-lived thread starts:
// threads inherit the mask. Until then the platform's default actions apply, so a termination
// request during the first configuration load ends the process instead of waiting unseen.
// `ctx` and `ports` must live as long as the process.
void startSignalHandling(context::ServiceContext& ctx, const heartbeat::Ports& ports);

// The notice of `signal` at `shutdownTime` (milliseconds): "upgrading" for SIG_UPGRADE, else
// "stopped"; both details empty.
channel::HBEntity shutdownNotice(context::ServiceContext& ctx, int signal,
                                 std::int64_t shutdownTime);

// The shutdown notice: one final heartbeat, loggers flushed, exit status 0.
[[noreturn]] void HandleSignalDirect(context::ServiceContext& ctx, const heartbeat::Ports& ports,
                                     int signal);

// Ends the process with status 0 when `sig` is SigUserStop; otherwise only logs.
void ExitBySigUserStop(int sig);

}  // namespace agent::manager
