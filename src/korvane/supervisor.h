#pragma once
// The supervising service's rules, apart from Windows: start the agent, start it again 10 seconds
// after every exit whatever its status, and on a stop end the agent's job before running
// `agent.exe stop`, so the last request the cloud sees is the "stopped" notice. The service
// control manager, the agent process and the log are interfaces; windows/ holds their adapters
// and the loop that waits between passes.
//
//   Supervisor sup(clock, agent, scm, log);
//   while (!stopRequested) waitForExitOrStop(sup.tick());
//   sup.stop();
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/clock.h"

namespace agent::korvane {

// What the service control manager is told.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual void running() = 0;
  // A stop is under way; the next report comes within `waitHint`, with a larger checkpoint.
  virtual void stopPending(std::uint32_t checkpoint, std::chrono::milliseconds waitHint) = 0;
  virtual void stopped() = 0;
};

// The agent executable, run from its folder with that folder as working directory.
class AgentProcess {
 public:
  virtual ~AgentProcess() = default;
  // Starts the agent without arguments inside a new job object: its process id, or why not.
  virtual std::expected<std::uint32_t, std::string> start() = 0;
  // The exit status once the agent started last has ended; nothing while it runs.
  virtual std::optional<std::int32_t> exitStatus() = 0;
  // Ends every process of the agent's job (the agent and what it started) and waits at most
  // `limit` for them; false when something still runs.
  virtual bool endJob(std::chrono::milliseconds limit) = 0;
  // Starts `agent` with the single argument "stop" (its own short-lived process).
  virtual std::expected<void, std::string> startStopCommand() = 0;
  // Waits at most `limit` for the stop command; its exit status when it ended.
  virtual std::optional<std::int32_t> waitStopCommand(std::chrono::milliseconds limit) = 0;
  // Ends a stop command that did not finish in time.
  virtual void killStopCommand() = 0;
};

// Where the supervisor's lines go (RotatingLog in the service).
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void line(std::string_view text) = 0;
};

struct SupervisorTimes {
  std::chrono::milliseconds restartDelay{10'000};  // after every exit, and after a failed start
  std::chrono::milliseconds endJobLimit{10'000};
  std::chrono::milliseconds stopCommandLimit{30'000};  // the notice's own HTTP limit is 10 s
  std::chrono::milliseconds stopPendingTurn{1'000};    // one stop-pending report per turn
};

class Supervisor {
 public:
  Supervisor(const runtime::Clock& clock, AgentProcess& agent, ServiceControl& scm, LineSink& log,
             SupervisorTimes times = {});

  // One pass: notes an exit of the agent and starts it when its start is due. Returns when the
  // next pass is due on the clock's steady scale; time_point::max() while the agent runs (the
  // caller calls again when it exits). After stop() nothing is started any more.
  runtime::SteadyClock::time_point tick();

  // Service stop or system shutdown: reports stop-pending, ends the agent's job, runs the stop
  // command (reporting stop-pending while it waits), logs one line, reports stopped.
  void stop();

  bool agentRunning() const { return pid_.has_value(); }

 private:
  void log(std::string_view text);
  void pending();

  const runtime::Clock& clock_;
  AgentProcess& agent_;
  ServiceControl& scm_;
  LineSink& log_;
  SupervisorTimes times_;
  std::optional<std::uint32_t> pid_;
  runtime::SteadyClock::time_point nextStart_;
  std::uint32_t checkpoint_ = 0;
  bool stopped_ = false;
};

// "2026-01-01T00:00:00.000Z": the stamp of each supervisor line, in UTC.
std::string utcStamp(runtime::WallClock::time_point t);

}  // namespace agent::korvane
