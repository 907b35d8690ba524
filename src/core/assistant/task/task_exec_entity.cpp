#include "core/assistant/task/task_exec_entity.h"

#include <algorithm>
#include <chrono>

#include "core/assistant/task/shell/shell_output.h"
#include "core/assistant/task/task_fsm.h"
#include "core/assistant/task/task_state.h"
#include "core/logs/loggers.h"
#include "core/utils/text/json_writer.h"

namespace agent::assistant::task {

namespace {

// A server's timeout beyond this is taken as "never" rather than overflowing the clock.
constexpr std::int64_t MAX_TIMEOUT_SECONDS = 100LL * 365 * 24 * 3600;

void pushLimited(std::deque<std::string>& history, std::string_view entry) {
  if (history.size() >= HISTORY_LIMIT) history.pop_back();
  history.emplace_front(entry);
}

}  // namespace

TaskExecEntity::TaskExecEntity(TaskPulledPtr pulled, std::unique_ptr<TaskInterface> kind,
                               runtime::EventLoop& loop)
    : pulled_(std::move(pulled)), kind_(std::move(kind)), loop_(loop), state_(STATE_CREATED) {}

void TaskExecEntity::Start() {
  auto& log = logs::assistantLogger();
  log.debug("[StartTaskExecEntity] Enter StartTaskExecEntity");
  std::unique_lock lock(mu_);
  if (phase_ != Phase::Created) return;
  if (!kind_) {
    // Nothing can run it, cancel it or time it out: it is reported as failed, so the server
    // takes note and it leaves the registry.
    phase_ = Phase::Ended;
    output_ = outputDocument(-1, "", "Command \"" + pulled_->Command + "\" is not supported.");
    lock.unlock();
    updateStates(STATE_FAILED);
    return;
  }
  phase_ = Phase::Listening;
  log.info("[RunAndListen InvocationID({})] Entering(task id: {})", pulled_->InvocationId,
           pulled_->TaskId);
  eventQueue_.emplace_back(EVENT_RUN);
  wakeLocked();
  lock.unlock();
  const auto seconds = std::clamp<std::int64_t>(pulled_->Timeout, 0, MAX_TIMEOUT_SECONDS);
  loop_.after(std::chrono::seconds(seconds), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onTimer();
  });
}

void TaskExecEntity::postEvent(std::string_view event) {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::Ended) return;
  if (std::find(eventQueue_.begin(), eventQueue_.end(), event) != eventQueue_.end()) return;
  eventQueue_.emplace_back(event);
  // Before Start the event waits for the listener, as on a queue nobody reads yet.
  if (phase_ == Phase::Listening) wakeLocked();
}

namespace {
utils::Result<void> noOperations() {
  return utils::fail("the task has no operations");
}
}  // namespace

utils::Result<void> TaskExecEntity::Run() {
  if (!kind_) return noOperations();
  return kind_->Run([weak = weak_from_this()](int code, std::optional<std::string> output) {
    if (auto self = weak.lock()) self->onCompleted(code, std::move(output));
  });
}

utils::Result<void> TaskExecEntity::Pause() {
  return kind_ ? kind_->Pause() : noOperations();
}

utils::Result<void> TaskExecEntity::Cancel() {
  return kind_ ? kind_->Cancel() : noOperations();
}

utils::Result<void> TaskExecEntity::CarryOn() {
  return kind_ ? kind_->CarryOn() : noOperations();
}

std::string TaskExecEntity::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void TaskExecEntity::setState(std::string_view state) {
  std::lock_guard lock(mu_);
  state_ = state;
}

std::vector<std::string> TaskExecEntity::States() const {
  std::lock_guard lock(mu_);
  return {states_.begin(), states_.end()};
}

std::vector<std::string> TaskExecEntity::Events() const {
  std::lock_guard lock(mu_);
  return {events_.begin(), events_.end()};
}

std::optional<std::string> TaskExecEntity::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

bool TaskExecEntity::listening() const {
  std::lock_guard lock(mu_);
  return phase_ == Phase::Listening;
}

void TaskExecEntity::updateStates(std::string_view state) {
  std::lock_guard lock(mu_);
  pushLimited(states_, state);
  state_ = state;
}

void TaskExecEntity::updateEvents(std::string_view event) {
  std::lock_guard lock(mu_);
  pushLimited(events_, event);
}

std::string TaskExecEntity::describe() const {
  std::string out;
  utils::json::Writer w(out);
  w.beginObject().key("TaskPulled").raw(task::describe(*pulled_));
  std::lock_guard lock(mu_);
  w.key("State").value(state_).key("States").beginArray();
  for (const auto& s : states_) w.value(s);
  w.endArray().key("Events").beginArray();
  for (const auto& e : events_) w.value(e);
  w.endArray().endObject();
  return out;
}

void TaskExecEntity::onCompleted(int exitCode, std::optional<std::string> output) {
  std::lock_guard lock(mu_);
  if (phase_ != Phase::Listening || completed_) return;
  completed_ = Completed{exitCode, std::move(output)};
  wakeLocked();
}

void TaskExecEntity::onTimer() {
  std::lock_guard lock(mu_);
  if (phase_ != Phase::Listening) return;
  timerFired_ = true;
  wakeLocked();
}

void TaskExecEntity::wakeLocked() {
  if (turnQueued_) return;
  turnQueued_ = true;
  loop_.post([self = shared_from_this()] { self->turn(); });
}

void TaskExecEntity::turn() {
  std::unique_lock lock(mu_);
  turnQueued_ = false;
  if (phase_ != Phase::Listening) return;
  if (!eventQueue_.empty()) {
    std::string event = std::move(eventQueue_.front());
    eventQueue_.pop_front();
    lock.unlock();
    handleEvent(event);
  } else if (completed_) {
    Completed c = std::move(*completed_);
    completed_.reset();
    lock.unlock();
    handleCompleted(std::move(c));
  } else if (timerFired_) {
    timerFired_ = false;
    eventQueue_.emplace_back(EVENT_TIMEOUT);
  } else {
    return;
  }
  if (!lock.owns_lock()) lock.lock();
  if (phase_ == Phase::Listening && (!eventQueue_.empty() || completed_ || timerFired_)) {
    wakeLocked();
  }
}

void TaskExecEntity::handleEvent(const std::string& event) {
  auto& log = logs::assistantLogger();
  const std::string& id = pulled_->InvocationId;
  log.debug("[RunAndListen InvocationID({})] Event({}) trigger", id, event);
  const std::string state = State();
  log.debug("[RunAndListen InvocationID({})] State is: {}, event is: {}, TaskExecEntity is: {}", id,
            state, event, describe());
  updateEvents(event);
  // An event without a row is dropped; the state stays.
  (void)TaskFSM().Call(state, event, *this);
  if (isFinalState(State())) leave();
}

void TaskExecEntity::handleCompleted(Completed c) {
  auto& log = logs::assistantLogger();
  const std::string& id = pulled_->InvocationId;
  log.debug("[RunAndListen InvocationID({})] Exit code({}) trigger", id, c.exitCode);
  log.debug("[RunAndListen InvocationID({})] Recieve *output from channel, and output is: {}", id,
            c.output ? utils::json::logSafe(*c.output) : std::string("<nil>"));
  std::lock_guard lock(mu_);
  output_ = std::move(c.output);
  eventQueue_.emplace_back(c.exitCode != 0 ? EVENT_RETURN_NONZERO : EVENT_RETURN_ZERO);
}

void TaskExecEntity::leave() {
  {
    std::lock_guard lock(mu_);
    phase_ = Phase::Ended;
    eventQueue_.clear();
    completed_.reset();
    timerFired_ = false;
  }
  auto& log = logs::assistantLogger();
  const std::string& id = pulled_->InvocationId;
  log.info("[RunAndListen InvocationID({})] Task({}) received exit signal and break out", id,
           pulled_->TaskId);
  log.info("[RunAndListen InvocationID({})] Leaving(task id: {})", id, pulled_->TaskId);
}

}  // namespace agent::assistant::task
