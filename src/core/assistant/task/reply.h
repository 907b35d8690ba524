#pragma once
// Reporting every registered task's state and output, and dropping the tasks whose final state
// the server has taken note of.
#include <string>
#include <vector>

#include "core/assistant/config/assistant_client.h"
#include "core/assistant/task/task_registry.h"
#include "core/utils/text/errors.h"

namespace agent::assistant::task {

struct ReplyTask {
  std::string TaskId;
  std::string InvocationId;
  std::string Status;
  std::string ErrNo;
  std::string Output;
  // The registered task this row was read from; not sent. Only that task is removed on the
  // server's answer, never one registered again under the same id meanwhile.
  TaskPtr Source;
};

struct ReplyTaskRequestBody {
  std::string InstanceId;
  std::vector<ReplyTask> Tasks;
};

struct ReplyTaskRespBody {
  std::vector<std::string> SucceededList;
  std::vector<std::string> FailedList;
};

// {"instance_id":..,"tasks":[{"task_id","invocation_id","status","err_no","output"},..]}
std::string marshalReplyTaskRequestBody(const ReplyTaskRequestBody& body);
// Keys without regard to case; a member of the wrong type, or text that is not a JSON object,
// is an error.
utils::Result<ReplyTaskRespBody> parseReplyTaskResp(std::string_view text);

// The snapshot of the registry that one pass reports.
ReplyTaskRequestBody getTasks(const TaskMap& registry, const std::string& instanceId);
// Sends the report; the server's answer, or the failure (logged).
utils::Result<ReplyTaskRespBody> replyTasks(const config::AssistantClient& client,
                                            const ReplyTaskRequestBody& body);
// Removes each acknowledged task whose reported status was final for its kind, in the answer's
// order, stopping at the first id that is not registered. A row removes only its own task
// (`Source`), and only while the registry still holds that very task under the id.
void updateTasks(TaskMap& registry, const ReplyTaskRespBody& resp,
                 const std::vector<ReplyTask>& sent);

// One pass: snapshot, send, apply.
void replyTaskExec(const config::AssistantClient& client, TaskMap& registry);

}  // namespace agent::assistant::task
