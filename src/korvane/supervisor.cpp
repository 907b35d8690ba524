/*
 * Keeps one agent process going through repeated tick() calls and takes it down once in stop(). A
 * set pid_ means the agent counts as running, nextStart_ is the earliest time for the next start,
 * and stopped_ is final. The value tick() returns tells the caller how long it may wait. Both
 * methods share this state without a lock, so calls must not overlap.
 */
#include "korvane/supervisor.h"

#include <string>

namespace agent::korvane {

namespace {

// Longer numbers are kept whole: 7 at width 3 gives "007", 1234 stays "1234".
std::string pad(long long v, int width) {
  std::string s = std::to_string(v);
  return std::string(s.size() < static_cast<std::size_t>(width) ? width - s.size() : 0, '0') + s;
}

std::string seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

std::string utcStamp(runtime::WallClock::time_point t) {
  using namespace std::chrono;
  // floor also rounds times before 1970 downwards, so the remainder within the day is never
  // negative.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  return pad(static_cast<int>(ymd.year()), 4) + "-" + pad(static_cast<unsigned>(ymd.month()), 2) +
         "-" + pad(static_cast<unsigned>(ymd.day()), 2) + "T" + pad(hms.hours().count(), 2) + ":" +
         pad(hms.minutes().count(), 2) + ":" + pad(hms.seconds().count(), 2) + "." +
         pad(hms.subseconds().count(), 3) + "Z";
}

// nextStart_ begins at the current time, so the first tick() starts the agent without a delay.
Supervisor::Supervisor(const runtime::Clock& clock, AgentProcess& agent, ServiceControl& scm,
                       LineSink& log, SupervisorTimes times)
    : clock_(clock),
      agent_(agent),
      scm_(scm),
      log_(log),
      times_(times),
      nextStart_(clock.steadyNow()) {}

void Supervisor::log(std::string_view text) {
  log_.line(utcStamp(clock_.now()) + " " + std::string(text));
}

runtime::SteadyClock::time_point Supervisor::tick() {
  if (stopped_) return runtime::SteadyClock::time_point::max();
  if (pid_) {
    auto status = agent_.exitStatus();
    if (!status) return runtime::SteadyClock::time_point::max();
    // The status decides nothing here: a fuse trip, a second instance and a failed record write
    // all expect the same restart, and the agent paces itself after repeated fuse trips.
    log("agent (pid " + std::to_string(*pid_) + ") exited with status " + std::to_string(*status) +
        "; starting it again in " + seconds(times_.restartDelay));
    pid_.reset();
    nextStart_ = clock_.steadyNow() + times_.restartDelay;
  }
  // After an exit noted above, the restart delay normally ends the pass here. The steady clock
  // keeps wall clock changes from shifting the start.
  if (clock_.steadyNow() < nextStart_) return nextStart_;
  auto started = agent_.start();
  if (!started) {
    log("agent could not be started: " + started.error() + "; trying again in " +
        seconds(times_.restartDelay));
    nextStart_ = clock_.steadyNow() + times_.restartDelay;
    return nextStart_;
  }
  pid_ = *started;
  log("agent started (pid " + std::to_string(*pid_) + ")");
  return runtime::SteadyClock::time_point::max();
}

void Supervisor::pending() {
  // Raises the checkpoint before every report. The hint is two turns, 2 s by default, so a turn
  // that runs slightly over still meets it.
  scm_.stopPending(++checkpoint_, times_.stopPendingTurn * 2);
}

void Supervisor::stop() {
  if (stopped_) return;
  // Set before any work, so a repeated stop() or a later tick() does nothing.
  stopped_ = true;
  pending();
  std::string ended = "no agent was running";
  if (pid_) {
    // The job, not the process: shell tasks and plug-ins the agent started go with it, and
    // nothing of the old agent can post after the notice.
    bool gone = agent_.endJob(times_.endJobLimit);
    auto status = agent_.exitStatus();
    ended = "agent (pid " + std::to_string(*pid_) + ") " +
            (gone ? "ended" + (status ? " with status " + std::to_string(*status) : std::string())
                  : "still running after " + seconds(times_.endJobLimit));
    pid_.reset();
    pending();
  }
  std::string notice;
  if (auto started = agent_.startStopCommand(); !started) {
    notice = "agent stop could not be started: " + started.error();
  } else {
    auto deadline = clock_.steadyNow() + times_.stopCommandLimit;
    std::optional<std::int32_t> status;
    while (!(status = agent_.waitStopCommand(times_.stopPendingTurn))) {
      // The limit is checked after each wait, so the command may overrun it by about one turn, and
      // an exit seen in the last wait still counts.
      if (clock_.steadyNow() >= deadline) break;
      pending();
    }
    if (status) {
      notice = "agent stop exited with status " + std::to_string(*status);
    } else {
      agent_.killStopCommand();
      notice = "agent stop ended after " + seconds(times_.stopCommandLimit);
    }
  }
  log("service stopping: " + ended + "; " + notice);
  scm_.stopped();
}

}  // namespace agent::korvane
