#include "core/assistant/task/pull.h"

#include "core/logs/loggers.h"
#include "core/utils/text/json_writer.h"

namespace agent::assistant::task {

using endpoint::PostFailure;
using utils::json::logSafe;

namespace {

std::string describeAll(const std::vector<TaskPulled>& tasks) {
  std::string out = "[";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i) out += ",";
    out += describe(tasks[i]);
  }
  return out + "]";
}

}  // namespace

std::vector<TaskPulled> pullTasks(const config::AssistantClient& client) {
  auto& log = logs::assistantLogger();
  log.debug("[pullTasks]Enter pullTasks");
  auto general = client.context().general.GetConfig();
  const std::string instanceId = general ? general->InstanceId : std::string();
  const std::string appTask = general ? general->AppTask : std::string();
  const std::string url = client.BuildURL("/task/pull/" + instanceId);
  // Without an app-task value the pull carries no body at all.
  std::string body = appTask.empty() ? std::string() : marshalPullTaskRequestBody(appTask);
  auto resp = client.post(url, std::move(body));
  if (!resp) {
    if (resp.error().step == PostFailure::Step::Request) {
      log.error("[pullTasks]Create request Error: {}", resp.error().error.message());
    } else {
      log.debug("[pullTasks]Create request successfully.");
      log.error("[pullTasks]Failed to request, url is {}, error is {}", url,
                resp.error().error.message());
    }
    return {};
  }
  log.debug("[pullTasks]Create request successfully.");
  log.debug("[pullTasks]Request send successfully.");
  if (resp->status != 200) {
    log.error("[pullTasks]Request server succeeded but status code is {}(should be {}), url is {}",
              resp->status, 200, url);
    return {};
  }
  log.debug("[pullTasks] res.StatusCode is: {}", resp->status);
  log.debug("[pullTasks]Response: {}", logSafe(resp->body));
  auto tasks = parsePullTaskResp(resp->body);
  if (!tasks) {
    log.error("[pullTasks]Failed to unmarshal response [{}], error is {}.", logSafe(resp->body),
              tasks.error().message());
    return {};
  }
  log.debug("[pullTasks]Pull task is: {}", describeAll(*tasks));
  return std::move(*tasks);
}

void pullTasksExec(const config::AssistantClient& client, TaskEnv& env) {
  auto tasks = pullTasks(client);
  logs::assistantLogger().debug("[pullTasksExec] task pulled is: {}", describeAll(tasks));
  registerTasks(tasks, env);
}

}  // namespace agent::assistant::task
