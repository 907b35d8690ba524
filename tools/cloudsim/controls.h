#pragma once
// What a tester changes from the live page: an endpoint outage, configurations pushed in the
// heartbeat's answers, tasks handed to the assistant. Every member is thread-safe.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "cloudsim/types.h"
#include "core/utils/text/json.h"

namespace cloudsim {

enum class PauseMode {
  Unavailable,  // answer 503
  Hang,         // say nothing until the pause ends, then close
  Close,        // close the connection at once
};

// At most this many tasks wait for the assistant's next pull.
constexpr std::size_t MAX_QUEUED_TASKS = 50;

class Controls {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // Endpoint requests (not the metadata documents) get `mode` for `length`; `only` narrows it to
  // one route. A new pause replaces the current one.
  void pause(PauseMode mode, std::chrono::seconds length, std::optional<Route> only,
             SteadyClock::time_point now = SteadyClock::now());
  void resume();
  // The answer a paused endpoint gives `r`, with a note for the history; nullopt when not paused.
  std::optional<std::pair<Reply, std::string>> pausedReply(
      const Recorded& r, SteadyClock::time_point now = SteadyClock::now()) const;

  // Heartbeat answers from now on carry these texts as "mavro_config" / "kymo_config", as a
  // server whose configuration was changed does; clearPushes goes back to the usual answers.
  void pushLogConfig(bool enable, const std::string& pathPattern, const std::string& groupId,
                     const std::string& topicId);
  void pushMetricsSwitch(bool enable);
  void clearPushes();

  // Queues a shell task (or, with `cancelInvocation` set, a cancel task) for the assistant's next
  // pull; false when MAX_QUEUED_TASKS already wait. Returns the invocation id given to it.
  std::optional<std::string> queueShellTask(const std::string& command, const std::string& workPath,
                                            std::int64_t timeoutSeconds, const std::string& cron);
  std::optional<std::string> queueCancelTask(const std::string& invocationId);

  // Puts the pushes into a 200 heartbeat answer and the queued tasks (consumed) into a 200 task
  // pull answer; other answers are left alone. Answers that are not JSON objects are left alone.
  void amend(const Recorded& r, Reply& reply);

  // {"pause": {"mode","route","seconds_left"} or null, "pushed": {member: text}, "tasks": [..]}
  agent::utils::json::Json state(SteadyClock::time_point now = SteadyClock::now()) const;

 private:
  std::optional<std::string> queueTask(agent::utils::json::Json task);

  struct Pause {
    PauseMode mode;
    std::optional<Route> only;
    SteadyClock::time_point until;
  };
  mutable std::mutex mutex_;
  std::optional<Pause> pause_;
  std::optional<std::string> mavroConfig_, kymoConfig_;
  std::deque<agent::utils::json::Json> tasks_;
  std::uint64_t nextTask_ = 1;
};

std::string_view pauseModeName(PauseMode m);
std::optional<PauseMode> pauseModeNamed(std::string_view name);
std::optional<Route> routeNamed(std::string_view name);

}  // namespace cloudsim
