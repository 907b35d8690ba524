#include "core/assistant/task/reply.h"

#include <algorithm>

#include "core/assistant/task/task_state.h"
#include "core/logs/loggers.h"
#include "core/utils/text/json.h"

namespace agent::assistant::task {

namespace json = utils::json;
using endpoint::PostFailure;

std::string marshalReplyTaskRequestBody(const ReplyTaskRequestBody& body) {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("instance_id").value(body.InstanceId).key("tasks").beginArray();
  for (const auto& t : body.Tasks) {
    w.beginObject()
        .key("task_id")
        .value(t.TaskId)
        .key("invocation_id")
        .value(t.InvocationId)
        .key("status")
        .value(t.Status)
        .key("err_no")
        .value(t.ErrNo)
        .key("output")
        .value(t.Output)
        .endObject();
  }
  w.endArray().endObject();
  return out;
}

namespace {

utils::Result<std::vector<std::string>> stringList(const json::Json& doc, std::string_view key) {
  std::vector<std::string> out;
  const json::Json* list = json::find(doc, key);
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return json::cannotUnmarshal("a list of invocation ids", *list);
  for (const auto& id : *list) {
    if (!id.is_string()) return json::cannotUnmarshal("an invocation id", id);
    out.push_back(id.get<std::string>());
  }
  return out;
}

}  // namespace

utils::Result<ReplyTaskRespBody> parseReplyTaskResp(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return json::cannotUnmarshal("the reply answer", *doc);
  ReplyTaskRespBody out;
  auto succeeded = stringList(*doc, "succeeded_list");
  if (!succeeded) return std::unexpected(succeeded.error());
  auto failed = stringList(*doc, "failed_list");
  if (!failed) return std::unexpected(failed.error());
  out.SucceededList = std::move(*succeeded);
  out.FailedList = std::move(*failed);
  return out;
}

ReplyTaskRequestBody getTasks(const TaskMap& registry, const std::string& instanceId) {
  ReplyTaskRequestBody body;
  body.InstanceId = instanceId;
  for (const auto& task : registry.snapshot()) {
    body.Tasks.push_back(ReplyTask{task->TaskPulled->TaskId, task->TaskPulled->InvocationId,
                                   task->getTaskState(), "", task->getTaskOutput(), task});
  }
  return body;
}

utils::Result<ReplyTaskRespBody> replyTasks(const config::AssistantClient& client,
                                            const ReplyTaskRequestBody& body) {
  auto& log = logs::assistantLogger();
  const std::string url = client.BuildURL("/task/reply");
  std::string encoded = marshalReplyTaskRequestBody(body);
  auto resp = client.post(url, encoded);
  if (!resp) {
    const auto& err = resp.error().error;
    if (resp.error().step == PostFailure::Step::Request) {
      log.error("[ReplyTasks]Create request Error: {}", err.message());
    } else {
      log.error("[ReplyTasks]Failed to request, url is {}, error is {}", url, err.message());
    }
    return std::unexpected(err);
  }
  if (resp->status != 200) {
    log.error(
        "[ReplyTasks]Request server succeeded but status code is {}(should be {}), url is {}, "
        "requestBody is {}",
        resp->status, 200, url, json::logSafe(encoded));
    return utils::fail("Status code does not match");
  }
  log.debug("[ReplyTasks]Response: {}", json::logSafe(resp->body));
  auto parsed = parseReplyTaskResp(resp->body);
  if (!parsed) {
    log.error("[ReplyTasks]Failed to unmarshal response [{}], error is {}.",
              json::logSafe(resp->body), parsed.error().message());
  }
  return parsed;
}

void updateTasks(TaskMap& registry, const ReplyTaskRespBody& resp,
                 const std::vector<ReplyTask>& sent) {
  auto& log = logs::assistantLogger();
  for (const auto& id : resp.SucceededList) {
    auto task = registry.find(id);
    if (!task) {
      log.warn("Task invocation(ID:{}) does not exist in task map.", id);
      return;
    }
    for (const auto& s : sent) {
      if (s.InvocationId != id) continue;
      const TaskPtr& source = s.Source ? s.Source : task;
      const bool remove = source->scheduled() ? s.Status == STATE_CANCELED : isFinalState(s.Status);
      // An overlapping pass may have removed it, and a pull registered the id again: that new
      // task's report is still to come.
      if (remove && registry.eraseIfSame(source)) {
        log.info("Task invocation(ID:{}) delete successfully.", id);
        break;
      }
    }
  }
}

void replyTaskExec(const config::AssistantClient& client, TaskMap& registry) {
  auto general = client.context().general.GetConfig();
  auto body = getTasks(registry, general ? general->InstanceId : std::string());
  if (body.Tasks.empty()) return;
  auto resp = replyTasks(client, body);
  if (resp) updateTasks(registry, *resp, body.Tasks);
}

}  // namespace agent::assistant::task
