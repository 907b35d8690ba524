#include "core/assistant/assistant.h"

#include "core/assistant/task/pull.h"
#include "core/assistant/task/reply.h"
#include "core/logs/log_time.h"
#include "core/logs/loggers.h"

namespace agent::assistant {

namespace {

// Heartbeat, pull and reply passes may overlap when a request is slow; more than this many
// waiting passes means the server is not answering, and further ticks are skipped.
constexpr std::size_t PASS_WORKERS = 3;
constexpr std::size_t PASS_QUEUE = 6;

std::string tickTime(const runtime::Clock& clock) {
  return logs::timeText(clock.now());
}

}  // namespace

bool Assistant::pass(const char* what, std::function<void()> work) {
  if (passes_.post(std::move(work))) return true;
  logs::assistantLogger().warn("Too many {} passes are waiting on the server; this one is skipped.",
                               what);
  return false;
}

Assistant::Assistant(context::ServiceContext& ctx, config::FallbackEndpoint fallback)
    : ctx_(ctx),
      config_(ctx, std::move(fallback)),
      loop_(ctx.clock),
      env_{registry_, loop_, waiters_, task::cron::getCSTLocation()},
      passes_(PASS_WORKERS, PASS_QUEUE) {}

Assistant::~Assistant() {
  stop_.request_stop();
  loop_.stop();
  switch_.close();
}

void Assistant::Init() {
  auto conf = config_.InitConfig(stop_.get_token());
  client_.emplace(ctx_, conf ? conf->Endpoint : std::string());
  heartbeat_.emplace(*client_, switch_);
}

void Assistant::Start() {
  if (!client_) Init();
  every(runtime::Wait::AssistantHeartbeatPeriod, [this] {
    logs::assistantLogger().info("Send heart beat starts");
    // A heartbeat that cannot be sent is a failed one: the switch goes off, as it would.
    if (!pass("heartbeat", [this] { heartbeat_->SendHBExec(stop_.get_token()); })) {
      heartbeat_->missedCycle();
    }
  });
  every(runtime::Wait::AssistantPullPeriod, [this] { pullTick(); });
  every(runtime::Wait::AssistantReplyPeriod, [this] { replyTick(); });
}

void Assistant::every(runtime::Wait period, std::function<void()> tick) {
  const auto p = ctx_.clock.duration(period);
  arm(ctx_.clock.steadyNow() + p, p, std::move(tick));
}

void Assistant::arm(std::chrono::steady_clock::time_point due, std::chrono::milliseconds period,
                    std::function<void()> tick) {
  loop_.after(due - ctx_.clock.steadyNow(), [this, due, period, tick] {
    tick();
    // Ticks missed while the loop was busy are dropped, not bunched.
    auto next = due + period;
    const auto now = ctx_.clock.steadyNow();
    while (next <= now) next += period;
    arm(next, period, tick);
  });
}

void Assistant::pullTick() {
  auto& log = logs::assistantLogger();
  // Pull first, then look at the switch: a change takes effect from the next tick on.
  if (pullSwitch_) {
    log.info("Pull tasks starts at {}", tickTime(ctx_.clock));
    pass("pull", [this] { task::pullTasksExec(*client_, env_); });
  }
  if (auto on = switch_.try_recv()) {
    pullSwitch_ = *on;
    log.debug("Pull tasks switch is: {}", pullSwitch_);
  }
}

void Assistant::replyTick() {
  if (registry_.size() == 0) return;
  logs::assistantLogger().info("Reply task starts at {}", tickTime(ctx_.clock));
  pass("reply", [this] { task::replyTaskExec(*client_, registry_); });
}

}  // namespace agent::assistant
