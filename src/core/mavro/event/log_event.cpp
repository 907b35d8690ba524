#include "core/mavro/event/log_event.h"

#include "core/utils/text/json.h"
#include "core/utils/text/json_writer.h"

namespace agent::mavro::event {

namespace {

void writeEvent(utils::json::Writer& w, const Event& e) {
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

void writeTail(utils::json::Writer& w, const LogEventMessage& m) {
  w.endArray().key("log_topic_id").value(m.LogTopicId).key("log_group_id").value(m.LogGroupId);
  w.endObject();
}

}  // namespace

void appendJson(std::string& out, const LogEventMessage& m) {
  utils::json::Writer w(out);
  w.beginObject().key("log_events").beginArray();
  for (const auto& e : m.LogEvents) writeEvent(w, e);
  writeTail(w, m);
}

void appendJsonReleasing(std::string& out, LogEventMessage& m) {
  utils::json::Writer w(out);
  w.beginObject().key("log_events").beginArray();
  for (auto& e : m.LogEvents) {
    writeEvent(w, e);
    // Freed here rather than with the batch, so the text grows into what the records give back.
    e = Event{};
  }
  std::vector<Event>().swap(m.LogEvents);
  writeTail(w, m);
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
