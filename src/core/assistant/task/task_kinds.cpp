#include "core/assistant/task/task_kinds.h"

#include "core/assistant/task/shell/task_run_shell.h"
#include "core/logs/loggers.h"

namespace agent::assistant::task {

utils::Result<void> TaskCancel::Run(Completion done) {
  auto& log = logs::assistantLogger();
  log.debug("TaskExecEntity.TaskInterface is cancel. {}", describe(*pulled_));
  const std::string& aimed = pulled_->Meta.InvocationId;
  if (auto task = registry_.find(aimed)) {
    task->sendCancelEvent();
  } else {
    log.warn("AimedTask to cancel does not exist. Invocation id: {}", aimed);
  }
  done(0, std::nullopt);
  return {};
}

std::unique_ptr<TaskInterface> InstantiateTaskInterface(const TaskPulledPtr& pulled, TaskEnv& env) {
  auto& log = logs::assistantLogger();
  log.debug("Initialize TaskInterface, command is: {}", pulled->Command);
  if (pulled->Command == COMMAND_CANCEL) return std::make_unique<TaskCancel>(pulled, env.registry);
  if (pulled->Command == COMMAND_RUN_SHELL) return InstantiateTaskRunShell(pulled, env.waiters);
  log.error("Initialize TaskInterface failed, command is: {}", pulled->Command);
  return nullptr;
}

TaskExecEntityPtr InstantiateTaskExecEntity(const TaskPulledPtr& pulled, TaskEnv& env) {
  auto entity =
      std::make_shared<TaskExecEntity>(pulled, InstantiateTaskInterface(pulled, env), env.loop);
  logs::assistantLogger().debug("Initialize TaskExecEntity is: {}", entity->describe());
  return entity;
}

namespace {

void schedule(const TaskPtr& task, TaskEnv& env) {
  auto cron = std::make_shared<CronJob>(env.loop, env.location);
  task->setCron(cron);
  const TaskPulledPtr& pulled = task->TaskPulled;
  auto added = cron->AddFunc(pulled->Cron, [weak = std::weak_ptr<Task>(task), &env] {
    auto t = weak.lock();
    if (!t) return;
    logs::assistantLogger().debug("Cron job in, invocation id: {}.", t->TaskPulled->InvocationId);
    auto entity = InstantiateTaskExecEntity(t->TaskPulled, env);
    t->pushTaskExec(entity);
    entity->Start();
  });
  if (!added) {
    logs::assistantLogger().error(
        "Add cron job failed, invocation id: {}, cron is: {}, error is: {}", pulled->InvocationId,
        pulled->Cron, added.error().message());
  }
  cron->Start();
}

}  // namespace

void registerTasks(const std::vector<TaskPulled>& pulled, TaskEnv& env) {
  auto& log = logs::assistantLogger();
  for (const auto& p : pulled) {
    auto task = std::make_shared<Task>(std::make_shared<const TaskPulled>(p));
    if (!env.registry.insertIfAbsent(task)) {
      log.info("Task({}) has been existed in TaskMap, continue", p.InvocationId);
      continue;
    }
    log.info("I am set new to map {}", p.InvocationId);
    auto entity = InstantiateTaskExecEntity(task->TaskPulled, env);
    task->pushTaskExec(entity);
    if (p.Cron.empty() || !entity->hasOperations()) {
      entity->Start();
    } else {
      schedule(task, env);
    }
  }
}

}  // namespace agent::assistant::task
