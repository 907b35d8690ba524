// An event as the system renders it: UTF-16 text, most of it XML, sometimes not. Whatever comes,
// an event that parses has a record id, and its record is JSON that reads back whole.
#include <cstdlib>
#include <span>

#include "core/mavro/oslog/windows_event.h"
#include "core/utils/text/json.h"
#include "fuzz_target.h"

namespace oslog = agent::mavro::oslog;

FUZZ_TARGET(windows_event) {
  std::string xml;
  oslog::appendUtf16le(xml, std::as_bytes(std::span(data, size)));
  if (agent::utils::json::invalidUtf8Bytes(xml) != 0) std::abort();
  auto event = oslog::ParseWindowsEventFromXML(xml);
  if (!event) return;
  if (event->recordId == 0) std::abort();
  std::string json;
  oslog::appendJson(json, event->record);
  auto doc = agent::utils::json::parse(json);
  if (!doc || !doc->is_object() || doc->size() != 16) std::abort();
  if ((*doc)["event_record_id"] != std::to_string(event->recordId)) std::abort();
  if (json.find_first_of("<>&") != std::string::npos) std::abort();
}
