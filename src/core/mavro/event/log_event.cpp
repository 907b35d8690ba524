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

namespace {

std::optional<utils::ErrInvalidFields> orNothing(utils::ErrInvalidFields errs) {
  if (errs.Len() == 0) return std::nullopt;
  return errs;
}

}  // namespace

std::optional<utils::ErrInvalidFields> Validate(const Event& e) {
  utils::ErrInvalidFields errs{"Event", {}};
  if (e.Message.empty()) errs.Add(utils::NewErrFieldRequired("Message"));
  if (e.Message.size() > MAX_MESSAGE_BYTES) {
    errs.Add(utils::NewErrFieldMaxLen("Message", static_cast<int>(MAX_MESSAGE_BYTES)));
  }
  if (e.Time == 0) errs.Add(utils::NewErrFieldRequired("Time"));
  if (e.HostName.empty()) errs.Add(utils::NewErrFieldRequired("HostName"));
  if (e.Ip.empty()) errs.Add(utils::NewErrFieldRequired("Ip"));
  if (e.Path.empty()) errs.Add(utils::NewErrFieldRequired("Path"));
  return orNothing(std::move(errs));
}

std::optional<utils::ErrInvalidFields> Validate(const LogEventMessage& m) {
  utils::ErrInvalidFields errs{"LogEventMessage", {}};
  if (m.LogEvents.empty()) errs.Add(utils::NewErrFieldRequired("LogEvents"));
  if (m.LogEvents.size() > MAX_EVENTS_PER_BATCH) {
    errs.Add(utils::NewErrFieldMaxLen("LogEvents", static_cast<int>(MAX_EVENTS_PER_BATCH)));
  }
  if (m.LogGroupId.empty()) errs.Add(utils::NewErrFieldRequired("LogGroupId"));
  if (m.LogTopicId.empty()) errs.Add(utils::NewErrFieldRequired("LogTopicId"));
  return orNothing(std::move(errs));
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
