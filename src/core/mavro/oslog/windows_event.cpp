#include "core/mavro/oslog/windows_event.h"

#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/utils/text/json_writer.h"

namespace agent::mavro::oslog {
namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// An element's or attribute's decimal value; empty text is 0.
std::optional<std::uint64_t> decimal(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "2026-12-16T09:15:02.4962112Z" (any number of fraction digits, or an offset such as "+08:00")
// as milliseconds since 1970; empty text is 0.
std::optional<std::int64_t> systemTimeMs(std::string_view s) {
  using namespace std::chrono;
  s = trimmed(s);
  if (s.empty()) return 0;
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !sec || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                            day(static_cast<unsigned>(*d))};
  if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t ms = 0;
  if (at < s.size() && s[at] == '.') {
    std::size_t n = 0;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++n) {
      if (n < 3) ms = ms * 10 + (s[at] - '0');
    }
    if (n == 0) return std::nullopt;
    for (; n < 3; ++n) ms *= 10;
  }
  std::int64_t offsetMin = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
    if (!oh || !om || s[at + 3] != ':') return std::nullopt;
    offsetMin = (s[at] == '-' ? -1 : 1) * (*oh * 60 + *om);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  const std::int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *sec - offsetMin * 60;
  return secs * 1000 + ms;
}

utils::Error unmarshalError(std::string_view xml, std::string_view cause) {
  return utils::Error(fmt::format("Failed to unmarshal XML='{}'. {}", xml, cause));
}

}  // namespace

utils::Result<WindowsEvent> ParseWindowsEventFromXML(std::string_view xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(unmarshalError(xml, parsed.description()));
  const pugi::xml_node event = doc.document_element();
  if (std::string_view(event.name()) != "Event") {
    return std::unexpected(unmarshalError(
        xml, fmt::format("expected element type <Event> but have <{}>", event.name())));
  }
  const pugi::xml_node sys = event.child("System");
  const pugi::xml_node info = event.child("RenderingInfo");

  WindowsEvent e;
  std::optional<std::string> bad;  // the first value that does not read
  auto number = [&](std::string_view name, std::string_view text, std::uint64_t& out) {
    auto v = decimal(text);
    if (v) {
      out = *v;
    } else if (!bad) {
      bad = fmt::format("{}: invalid number \"{}\"", name, text);
    }
  };
  const pugi::xml_node provider = sys.child("Provider");
  e.ProviderName = provider.attribute("Name").value();
  e.EventSourceName = provider.attribute("EventSourceName").value();
  number("EventID", sys.child_value("EventID"), e.EventId);
  number("Version", sys.child_value("Version"), e.Version);
  number("Level", sys.child_value("Level"), e.Level);
  e.Task = info.child_value("Task");
  e.Opcode = info.child_value("Opcode");
  const std::string_view created = sys.child("TimeCreated").attribute("SystemTime").value();
  if (auto ms = systemTimeMs(created)) {
    e.TimeCreatedMs = *ms;
  } else if (!bad) {
    bad = fmt::format("TimeCreated: invalid time \"{}\"", created);
  }
  const pugi::xml_node recordId = sys.child("EventRecordID");
  number("EventRecordID", recordId.child_value(), e.RecordId);
  const pugi::xml_node correlation = sys.child("Correlation");
  e.ActivityId = correlation.attribute("ActivityID").value();
  e.RelatedActivityId = correlation.attribute("RelatedActivityID").value();
  const pugi::xml_node execution = sys.child("Execution");
  number("ProcessID", execution.attribute("ProcessID").value(), e.ProcessId);
  number("ThreadID", execution.attribute("ThreadID").value(), e.ThreadId);
  e.Channel = sys.child_value("Channel");
  e.Computer = sys.child_value("Computer");
  e.UserId = sys.child("Security").attribute("UserID").value();
  if (bad) return std::unexpected(unmarshalError(xml, *bad));
  if (e.RecordId == 0) return std::unexpected(unmarshalError(xml, "no EventRecordID"));
  return e;
}

std::string_view levelName(std::uint64_t level) {
  switch (level) {
    case 0:
    case 4:
      return "Information";
    case 1:
      return "Critical";
    case 2:
      return "Error";
    case 3:
      return "Warning";
    case 5:
      return "Verbose";
    default:
      return "";
  }
}

WindowsSystemEvent toSystemEvent(const WindowsEvent& e) {
  return WindowsSystemEvent{
      .ProviderName = e.ProviderName,
      .EventSourceName = e.EventSourceName,
      .EventId = std::to_string(e.EventId),
      .Version = std::to_string(e.Version),
      .Level = std::string(levelName(e.Level)),
      .Task = e.Task,
      .Opcode = e.Opcode,
      .TimeCreated = e.TimeCreatedMs,
      .RecordId = std::to_string(e.RecordId),
      .ActivityId = e.ActivityId,
      .RelatedActivityID = e.RelatedActivityId,
      .ProcessId = std::to_string(e.ProcessId),
      .ThreadId = std::to_string(e.ThreadId),
      .Channel = e.Channel,
      .HostName = e.Computer,
      .UserId = e.UserId,
  };
}

void appendJson(std::string& out, const WindowsSystemEvent& e) {
  utils::json::Writer w(out);
  w.beginObject()
      .key("provider_name")
      .value(e.ProviderName)
      .key("event_source_name")
      .value(e.EventSourceName)
      .key("event_id")
      .value(e.EventId)
      .key("version")
      .value(e.Version)
      .key("level")
      .value(e.Level)
      .key("task")
      .value(e.Task)
      .key("op_code")
      .value(e.Opcode)
      .key("time_created")
      .value(e.TimeCreated)
      .key("event_record_id")
      .value(e.RecordId)
      .key("activity_id")
      .value(e.ActivityId)
      .key("related_activity_id")
      .value(e.RelatedActivityID)
      .key("process_id")
      .value(e.ProcessId)
      .key("thread_id")
      .value(e.ThreadId)
      .key("channel")
      .value(e.Channel)
      .key("host_name")
      .value(e.HostName)
      .key("user_id")
      .value(e.UserId)
      .endObject();
}

void appendUtf16le(std::string& out, std::span<const std::byte> utf16le) {
  const std::size_t units = utf16le.size() / 2;
  auto unit = [&](std::size_t i) -> char32_t {
    return static_cast<char32_t>(std::to_integer<unsigned>(utf16le[2 * i]) |
                                 (std::to_integer<unsigned>(utf16le[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    char32_t cp = unit(i);
    if (cp == 0) return;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
}

}  // namespace agent::mavro::oslog
