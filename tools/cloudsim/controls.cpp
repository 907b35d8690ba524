/*
 * Keeps the tester's pause, pushed configurations and queued tasks behind one mutex and applies
 * them to replies. pausedReply supplies a replacement answer while a pause covers the route, and
 * amend edits a successful answer that already exists. Pushes stay in force until they are
 * replaced or cleared, while tasks leave the queue once amend has put them into an answer. state
 * reports all three without changing them.
 */
#include "cloudsim/controls.h"

#include <array>

namespace cloudsim {
namespace {

using agent::utils::json::Json;

// This list decides both which routes a pause can touch and which names routeNamed accepts, so a
// new endpoint has to be added here for either to work.
constexpr std::array ENDPOINT_ROUTES = {
    Route::AgentStatus, Route::MetricData,         Route::DetailedMetricData,
    Route::Events,      Route::ProcessInfo,        Route::Logs,
    Route::TaskPull,    Route::AssistantHeartbeat, Route::TaskReply,
};

bool isEndpoint(Route r) {
  for (auto e : ENDPOINT_ROUTES)
    if (e == r) return true;
  return false;
}

// Sets `member` of a JSON object answer; false when the answer is not one.
template <typename Edit>
bool editAnswer(Reply& reply, Edit edit) {
  auto doc = agent::utils::json::parse(reply.body);
  // Leaving before edit runs matters to amend, whose edit moves the queued tasks away: they would
  // be lost if the answer could not carry them.
  if (!doc || !doc->is_object()) return false;
  edit(*doc);
  reply.body = agent::utils::json::dump(*doc);
  return true;
}

}  // namespace

std::string_view pauseModeName(PauseMode m) {
  switch (m) {
    case PauseMode::Unavailable:
      return "503";
    case PauseMode::Hang:
      return "hang";
    case PauseMode::Close:
      return "close";
  }
  return "503";
}

// Compares against pauseModeName's own output, so the names are written down in one place.
std::optional<PauseMode> pauseModeNamed(std::string_view name) {
  for (auto m : {PauseMode::Unavailable, PauseMode::Hang, PauseMode::Close})
    if (pauseModeName(m) == name) return m;
  return std::nullopt;
}

std::optional<Route> routeNamed(std::string_view name) {
  for (auto r : ENDPOINT_ROUTES)
    if (routeName(r) == name) return r;
  return std::nullopt;
}

void Controls::pause(PauseMode mode, std::chrono::seconds length, std::optional<Route> only,
                     SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  // The end is a steady-clock time, so changes to the wall clock neither stretch nor shorten a
  // pause. A length of zero is over at once.
  pause_ = Pause{mode, only, now + length};
}

void Controls::resume() {
  std::lock_guard lock(mutex_);
  pause_.reset();
}

std::optional<std::pair<Reply, std::string>> Controls::pausedReply(
    const Recorded& r, SteadyClock::time_point now) const {
  std::optional<Pause> p;
  {
    // The pause is copied so that the reply is built without holding the lock.
    std::lock_guard lock(mutex_);
    p = pause_;
  }
  // An expired pause is ignored here, not erased. The end instant itself counts as over, so the
  // time left computed below is above zero.
  if (!p || now >= p->until || !isEndpoint(r.route)) return std::nullopt;
  if (p->only && *p->only != r.route) return std::nullopt;
  switch (p->mode) {
    case PauseMode::Unavailable:
      return std::pair{Reply::json(503, R"({"message":{"code":"SIM.0503","details":"paused"}})"),
                       std::string("paused: answered 503")};
    case PauseMode::Hang: {
      // Rounded up so that the close does not come before the pause ends: 1.2 ms left becomes 2
      // ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(p->until - now);
      return std::pair{Reply::close().after(left),
                       std::string("paused: hung until the pause ended")};
    }
    case PauseMode::Close:
      return std::pair{Reply::close(), std::string("paused: connection closed")};
  }
  return std::nullopt;
}

void Controls::pushLogConfig(bool enable, const std::string& pathPattern,
                             const std::string& groupId, const std::string& topicId) {
  Json groups = Json::array();
  // Without a path pattern "Groups" stays an empty array, so the push names no log files.
  if (!pathPattern.empty()) {
    Json topic = {
        {"LogTopicId", topicId},       {"Path", pathPattern},   {"TimeExtractMode", "SYSTEM_TIME"},
        {"TimeExtractPattern", ""},    {"SingleLineLog", true}, {"MultiLineLogMarkTimePattern", ""},
        {"MultiLineLogMarkRegex", ""}, {"IsOsLog", false}};
    groups.push_back({{"GroupId", groupId}, {"Topics", Json::array({topic})}});
  }
  // "conf" is itself a JSON document carried as a string.
  Json d = {{"enable", enable}, {"conf", agent::utils::json::dump(Json{{"Groups", groups}})}};
  std::lock_guard lock(mutex_);
  // Stored as text, because the heartbeat answer carries it as a string member; "conf" is
  // therefore encoded twice by the time it is sent.
  mavroConfig_ = agent::utils::json::dump(d);
}

void Controls::pushMetricsSwitch(bool enable) {
  // Here "enable_processes" is a string holding an empty array, while "specified_procs" is a real
  // array.
  Json d = {{"enable", enable}, {"enable_processes", "[]"}, {"specified_procs", Json::array()}};
  std::lock_guard lock(mutex_);
  kymoConfig_ = agent::utils::json::dump(d);
}

void Controls::clearPushes() {
  std::lock_guard lock(mutex_);
  mavroConfig_.reset();
  kymoConfig_.reset();
}

std::optional<std::string> Controls::queueTask(Json task) {
  std::lock_guard lock(mutex_);
  // Checked before a number is taken, so a refused task uses none up.
  if (tasks_.size() >= MAX_QUEUED_TASKS) return std::nullopt;
  std::string n = std::to_string(nextTask_++);
  std::string invocation = "sim-invocation-" + n;
  // Both ids share the number and replace the empty ones the callers put in: the first task gets
  // sim-task-1 and sim-invocation-1.
  task["task_id"] = "sim-task-" + n;
  task["invocation_id"] = invocation;
  tasks_.push_back(std::move(task));
  return invocation;
}

std::optional<std::string> Controls::queueShellTask(const std::string& command,
                                                    const std::string& workPath,
                                                    std::int64_t timeoutSeconds,
                                                    const std::string& cron) {
  return queueTask({{"task_id", ""},
                    {"invocation_id", ""},
                    {"name", "queued from the simulator's page"},
                    {"command", "RUN_SHELL"},
                    {"cmd_meta", {{"work_path", workPath}, {"command", command}}},
                    {"cron", cron},
                    {"timeout", timeoutSeconds}});
}

// The invocation to cancel travels in "cmd_meta"; the returned id is the new one of the cancel
// task itself. The given id is not checked against the queue.
std::optional<std::string> Controls::queueCancelTask(const std::string& invocationId) {
  return queueTask({{"task_id", ""},
                    {"invocation_id", ""},
                    {"name", "cancel queued from the simulator's page"},
                    {"command", "CANCEL"},
                    {"cmd_meta", {{"invocation_id", invocationId}}},
                    {"cron", ""},
                    {"timeout", 0}});
}

void Controls::amend(const Recorded& r, Reply& reply) {
  if (reply.kind != Reply::Kind::Answer || reply.status != 200) return;
  // Held until the end, so no task can be queued between moving the tasks out and clearing the
  // queue, where it would vanish unsent.
  std::lock_guard lock(mutex_);
  if (r.route == Route::AgentStatus && (mavroConfig_ || kymoConfig_)) {
    editAnswer(reply, [&](Json& doc) {
      if (mavroConfig_) doc["mavro_config"] = *mavroConfig_;
      if (kymoConfig_) doc["kymo_config"] = *kymoConfig_;
    });
  } else if (r.route == Route::TaskPull && !tasks_.empty()) {
    bool handed = editAnswer(reply, [&](Json& doc) {
      // Indexing creates a null member when "tasks" is absent, which the next line turns into an
      // array. Tasks already in the answer stay, ahead of the queued ones.
      Json& list = doc["tasks"];
      if (!list.is_array()) list = Json::array();
      for (auto& t : tasks_) list.push_back(std::move(t));
    });
    if (handed) tasks_.clear();
  }
}

Json Controls::state(SteadyClock::time_point now) const {
  std::lock_guard lock(mutex_);
  Json s = Json::object();
  if (pause_ && now < pause_->until) {
    // Seconds are rounded up, so a running pause with 0.4 s left shows 1 and not 0.
    s["pause"] = {
        {"mode", pauseModeName(pause_->mode)},
        {"route", pause_->only ? std::string(routeName(*pause_->only)) : std::string("all")},
        {"seconds_left", std::chrono::ceil<std::chrono::seconds>(pause_->until - now).count()}};
  } else {
    s["pause"] = nullptr;
  }
  Json pushed = Json::object();
  if (mavroConfig_) pushed["mavro_config"] = *mavroConfig_;
  if (kymoConfig_) pushed["kymo_config"] = *kymoConfig_;
  s["pushed"] = std::move(pushed);
  Json tasks = Json::array();
  for (const auto& t : tasks_) tasks.push_back(t);
  s["tasks"] = std::move(tasks);
  return s;
}

}  // namespace cloudsim
