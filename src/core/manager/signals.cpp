/*
 * Carries operating system signals to their handlers through two threads and a bounded queue. The
 * subscription thread polls the platform and queues signal numbers; the signal task takes them off
 * one at a time and looks up the handler in the SignalSet. Handlers therefore run as ordinary code
 * on the signal task, free to lock, log and send, which an asynchronous signal handler could not
 * do. Both threads wait in bounded turns so that a stop request is noticed.
 */
#include "core/manager/signals.h"

#include <fmt/format.h>

#include <string>

#include "core/heartbeat/heartbeat.h"
#include "core/logs/log_time.h"
#include "core/logs/loggers.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace agent::manager {

void SignalSet::Register(int s, SignalHandler handler) {
  m.try_emplace(s, std::move(handler));
}

utils::Result<void> SignalSet::Handle(int sig) const {
  auto it = m.find(sig);
  // An empty handler counts as missing, since calling an empty std::function throws
  // std::bad_function_call.
  if (it == m.end() || !it->second) {
    return utils::fail(
        fmt::format("No handler available for signal {}", platform::signalName(sig)));
  }
  it->second(sig);
  return {};
}

SignalSet agentSignalSet(context::ServiceContext& ctx, const heartbeat::Ports& ports) {
  SignalSet set;
  // Holds references only, so the returned set must not outlive `ctx` and `ports`.
  auto direct = [&ctx, &ports](int sig) { HandleSignalDirect(ctx, ports, sig); };
  set.Register(SIG_KILL, direct);
  set.Register(SIG_TERMINATE, direct);
  set.Register(SIG_UPGRADE, direct);  // same value: the table keeps the first
  set.Register(SigUserStop, ExitBySigUserStop);
  return set;
}

SignalSubscription::SignalSubscription(runtime::Channel<int>& queue, std::chrono::milliseconds turn)
    : thread_([&queue, turn](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (auto sig = platform::waitSignal(turn)) queue.try_send(*sig);
        }
      }) {}

bool handleSignalOnce(const runtime::Clock& clock, const SignalSet& set,
                      runtime::Channel<int>& queue, std::chrono::milliseconds turn,
                      std::stop_token stop) {
  auto sig = queue.recv_for(clock, turn, stop);
  if (!sig) return false;
  auto& log = logs::kymoLogger();
  std::string name = platform::signalName(*sig);
  log.debug("Begin to handle signal: {}", name);
  if (auto handled = set.Handle(*sig); !handled) {
    log.debug("Handle sig:{} error: {}", name, handled.error().message());
  }
  // True means a signal was taken off the queue, even when it had no handler.
  return true;
}

void HandleSignal(context::ServiceContext& ctx, const heartbeat::Ports& ports,
                  std::stop_token stop) {
  logs::kymoLogger().info("Begin to handle os signal.");
  SignalSet set = agentSignalSet(ctx, ports);
  runtime::Channel<int> queue(SIGNAL_CHAN_CAPACITY);
  auto turn = ctx.clock.duration(runtime::Wait::SignalPoll);
  // Declared after `queue` so that it is destroyed first: its thread is joined before the queue it
  // writes to goes away.
  SignalSubscription subscription(queue, turn);
  while (!stop.stop_requested()) handleSignalOnce(ctx.clock, set, queue, turn, stop);
}

void startSignalHandling(context::ServiceContext& ctx, const heartbeat::Ports& ports) {
  platform::blockAgentSignals();
  // Being static, the task is created by the first call only. The mask is set before this line so
  // that the task and its subscription thread inherit it.
  static std::jthread task(
      [&ctx, &ports](std::stop_token stop) { HandleSignal(ctx, ports, stop); });
}

channel::HBEntity shutdownNotice(context::ServiceContext& ctx, int signal,
                                 std::int64_t shutdownTime) {
  // Signal 9 gives STATUS_STOPPED; 15 gives STATUS_UPGRADING, also for a plain termination
  // request, because both constants are 15.
  auto status = signal == SIG_UPGRADE ? channel::STATUS_UPGRADING : channel::STATUS_STOPPED;
  return channel::NewHBEntity(ctx.general.GetConfig()->InstanceId, status, shutdownTime, "", "");
}

void HandleSignalDirect(context::ServiceContext& ctx, const heartbeat::Ports& ports, int signal) {
  try {
    auto now = ctx.clock.now();
    auto shutdownTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    channel::HBEntity entity = shutdownNotice(ctx, signal, shutdownTime);
    if (signal == SIG_UPGRADE) {
      logs::kymoLogger().info("Agent is upgrading at: {}, signal is {}", logs::timeText(now),
                              platform::signalName(signal));
    } else {
      logs::kymoLogger().info("Shutdown agent at: {}, signal is {}", logs::timeText(now),
                              platform::signalName(signal));
    }
    heartbeat::SendSignalHeartBeat(ctx, ports, entity);
  } catch (...) {
    // The notice is best effort; the exit status is 0 whatever happened to it.
  }
  // Kept outside the try block so that flushing and exiting also follow a notice that threw.
  logs::flushAll();
  platform::exitNow(0);
}

void ExitBySigUserStop(int sig) {
  if (sig == SigUserStop) {
    logs::kymoLogger().warn("Agent will stop by SigUserStop. Bye");
    logs::flushAll();
    platform::exitNow(0);
  }
  logs::kymoLogger().warn("Handle signal is not SigUserStop");
}

}  // namespace agent::manager
