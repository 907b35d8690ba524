#pragma once
// One execution of a task and its listener. The listener does not hold a thread: its sources (the
// event queue, the one-shot timer, the work's completion) are messages handled one at a time on
// the assistant's event loop, events first, then the completion, then the timer. An execution
// whose state became final takes no further message, so nobody ever waits on a finished one.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assistant/task/fsm.h"
#include "core/assistant/task/model/task_interface.h"
#include "core/assistant/task/model/task_pulled.h"
#include "core/runtime/event_loop.h"

namespace agent::assistant::task {

// States and events kept per execution, newest first.
inline constexpr std::size_t HISTORY_LIMIT = 20;

class TaskExecEntity : public std::enable_shared_from_this<TaskExecEntity> {
 public:
  // `kind` may be null: a task of a kind the agent does not know (see Start).
  TaskExecEntity(TaskPulledPtr pulled, std::unique_ptr<TaskInterface> kind,
                 runtime::EventLoop& loop);
  TaskExecEntity(const TaskExecEntity&) = delete;
  TaskExecEntity& operator=(const TaskExecEntity&) = delete;

  // Starts the listener: "EVENT_RUN" first, then the one-shot timer of the task's timeout (at once
  // for 0 or less). An execution without operations is never run: it fails at once with an output
  // saying its command is not supported. Once only.
  void Start();

  // Queues an event from outside the listener (a cancel). Never blocks; dropped once the listener
  // has ended or when the same event is already waiting.
  void postEvent(std::string_view event);

  // The kind's operations, called directly (eviction) or by the machine.
  bool hasOperations() const { return kind_ != nullptr; }
  utils::Result<void> Run();
  utils::Result<void> Pause();
  utils::Result<void> Cancel();
  utils::Result<void> CarryOn();

  const TaskPulled& pulled() const { return *pulled_; }
  std::string State() const;
  void setState(std::string_view state);  // without history: a cancel of a scheduled task
  std::vector<std::string> States() const;
  std::vector<std::string> Events() const;
  std::optional<std::string> Output() const;
  bool listening() const;  // started and not yet ended

  void updateStates(std::string_view state);
  void updateEvents(std::string_view event);

  // The text that "%v" of an execution prints in log lines.
  std::string describe() const;

 private:
  struct Completed {
    int exitCode = 0;
    std::optional<std::string> output;
  };
  enum class Phase { Created, Listening, Ended };

  void onCompleted(int exitCode, std::optional<std::string> output);
  void onTimer();
  // Queues the listener's next turn on the loop unless one is queued; with mu_ held.
  void wakeLocked();
  // One turn of the listener: handles the next message, if any.
  void turn();
  void handleEvent(const std::string& event);
  void handleCompleted(Completed c);
  void leave();

  const TaskPulledPtr pulled_;
  const std::unique_ptr<TaskInterface> kind_;
  runtime::EventLoop& loop_;

  mutable std::mutex mu_;
  Phase phase_ = Phase::Created;
  bool turnQueued_ = false;
  std::deque<std::string> eventQueue_;
  std::optional<Completed> completed_;
  bool timerFired_ = false;
  std::string state_;
  std::deque<std::string> states_;
  std::deque<std::string> events_;
  std::optional<std::string> output_;
};

using TaskExecEntityPtr = std::shared_ptr<TaskExecEntity>;

}  // namespace agent::assistant::task
