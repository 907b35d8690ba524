/*
 * Serialises events by streaming them straight into a caller's string, without building a document
 * tree. The list writer calls the event writer, which calls the file-local detail writer, and each
 * closes the object or array it opened, so they nest in any enclosing document.
 */
#include "core/kymo/model/event.h"

namespace agent::kymo::model {

using utils::json::Writer;

namespace {

// Skips key and value together, so no key is left without a value. Members written without this
// helper appear as "" when empty.
void writeIfSet(Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.key(key).value(v);
}

void write(Writer& w, const KymoEventDetail& d) {
  w.beginObject();
  writeIfSet(w, "content", d.Content);
  writeIfSet(w, "group_id", d.GroupID);
  writeIfSet(w, "resource_id", d.ResourceID);
  w.key("resource_name").value(d.ResourceName);
  w.key("event_state").value(d.EventState);
  w.key("event_level").value(d.EventLevel);
  w.key("event_user").value(d.EventUser);
  writeIfSet(w, "event_type", d.EventType);
  w.endObject();
}

}  // namespace

void write(Writer& w, const KymoEventData& e) {
  w.beginObject();
  w.key("event_name").value(e.EventName);
  writeIfSet(w, "event_source", e.EventSource);
  w.key("time").value(e.Time);
  w.key("detail");
  write(w, e.Detail);
  w.endObject();
}

void write(Writer& w, const KymoEventDataArr& arr) {
  if (arr.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& e : arr) write(w, e);
  w.endArray();
}

std::string toJson(const KymoEventDataArr& arr) {
  std::string out;
  Writer w(out);
  write(w, arr);
  return out;
}

}  // namespace agent::kymo::model
