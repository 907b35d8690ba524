#include "core/assistant/task/model/task_pulled.h"

#include <optional>

#include "core/utils/text/json.h"

namespace agent::assistant::task {

namespace json = utils::json;

namespace {

utils::Result<CmdMeta> decodeCmdMeta(const json::Json& v) {
  CmdMeta m;
  if (v.is_null()) return m;
  if (!v.is_object()) return json::cannotUnmarshal("the command parameters", v);
  json::Fields f(v);
  f.text("work_path", m.WorkPath);
  f.text("command", m.Command);
  f.text("task_id", m.TaskId);
  f.text("invocation_id", m.InvocationId);
  if (f.error()) return std::unexpected(*f.error());
  return m;
}

utils::Result<TaskPulled> decodeTask(const json::Json& v) {
  TaskPulled t;
  if (v.is_null()) return t;
  if (!v.is_object()) return json::cannotUnmarshal("a task object", v);
  json::Fields f(v);
  f.text("task_id", t.TaskId);
  f.text("invocation_id", t.InvocationId);
  f.text("name", t.Name);
  f.text("description", t.Description);
  f.text("command", t.Command);
  f.text("cron", t.Cron);
  f.integer("timeout", t.Timeout);
  f.text("type", t.Type);
  if (f.error()) return std::unexpected(*f.error());
  if (const json::Json* meta = json::find(v, "cmd_meta")) {
    auto m = decodeCmdMeta(*meta);
    if (!m) return std::unexpected(m.error());
    t.Meta = std::move(*m);
  }
  return t;
}

}  // namespace

utils::Result<std::vector<TaskPulled>> parsePullTaskResp(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return json::cannotUnmarshal("the pull answer", *doc);
  std::vector<TaskPulled> out;
  const json::Json* tasks = json::find(*doc, "tasks");
  if (!tasks || tasks->is_null()) return out;
  if (!tasks->is_array()) return json::cannotUnmarshal("the list of tasks", *tasks);
  out.reserve(tasks->size());
  for (const auto& t : *tasks) {
    auto task = decodeTask(t);
    if (!task) return std::unexpected(task.error());
    out.push_back(std::move(*task));
  }
  return out;
}

std::string marshalPullTaskRequestBody(std::string_view appTask) {
  std::string out;
  json::Writer(out)
      .beginObject()
      .key("invoke_scope")
      .value("APPTASK")
      .key("resources")
      .value(appTask)
      .endObject();
  return out;
}

std::string describe(const TaskPulled& t) {
  std::string out;
  json::Writer w(out);
  w.beginObject()
      .key("task_id")
      .value(t.TaskId)
      .key("invocation_id")
      .value(t.InvocationId)
      .key("name")
      .value(t.Name)
      .key("description")
      .value(t.Description)
      .key("command")
      .value(t.Command)
      .key("cmd_meta")
      .beginObject()
      .key("work_path")
      .value(t.Meta.WorkPath)
      .key("command")
      .value(t.Meta.Command)
      .key("task_id")
      .value(t.Meta.TaskId)
      .key("invocation_id")
      .value(t.Meta.InvocationId)
      .endObject()
      .key("cron")
      .value(t.Cron)
      .key("timeout")
      .value(t.Timeout)
      .key("type")
      .value(t.Type)
      .endObject();
  return out;
}

}  // namespace agent::assistant::task
