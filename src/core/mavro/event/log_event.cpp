#include "core/mavro/event/log_event.h"

#include "core/utils/text/json.h"
#include "core/utils/text/json_writer.h"

namespace agent::mavro::event {

void appendJson(std::string& out, const LogEventMessage& m) {
  utils::json::Writer w(out);
  w.beginObject().key("log_events").beginArray();
  for (const auto& e : m.LogEvents) {
    w.beginObject()
        .key("message")
        .value(e.Message)
        .key("time")
        .value(e.Time)
        .key("path")
        .value(e.Path)
        .key("ip")
        .value(e.Ip)
        .key("host_name")
        .value(e.HostName)
        .key("line_no")
        .value(e.LineNumber)
        .endObject();
  }
  w.endArray().key("log_topic_id").value(m.LogTopicId).key("log_group_id").value(m.LogGroupId);
  w.endObject();
}

ErrorResponse parseErrorResponse(std::string_view body) {
  ErrorResponse out;
  auto doc = utils::json::parse(body);
  if (!doc) return out;
  const auto* message = utils::json::find(*doc, "message");
  if (message == nullptr || !message->is_object()) return out;
  // A member of another type leaves its own string empty and the other as read.
  out.Message.Details = utils::json::getString(*message, "details").value_or("");
  out.Message.Code = utils::json::getString(*message, "code").value_or("");
  return out;
}

}  // namespace agent::mavro::event
