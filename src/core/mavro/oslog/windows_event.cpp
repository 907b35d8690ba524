/*
 * Converts a rendered Windows event from UTF-16 to UTF-8, from XML to a record, and from the
 * record to JSON. The steps are separate functions: appendUtf16le supplies the text that
 * ParseWindowsEventFromXML reads, and appendJson writes the record's fields. Parsing is strict
 * about numbers, the time and the record id, but lenient about absent elements, which become zero
 * or empty text. The record id is returned both as a number, for tracking the position, and as
 * text inside the record.
 */
#include "core/mavro/oslog/windows_event.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/mavro/file/record_time.h"
#include "core/utils/text/json_writer.h"

namespace agent::mavro::oslog {
namespace {

// Gives a view into s, not a copy, so s must outlive the result. Text of blanks alone gives an
// empty view, which the callers read as 0.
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
  // The whole text must be digits: "12a" stops early, "-1" does not start with a digit, and a
  // value beyond 64 bits sets an error code. All three give no value rather than a partial one.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A SystemTime attribute as milliseconds since 1970; empty text is 0.
std::optional<std::int64_t> systemTimeMs(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return 0;
  auto t = file::parseRfc3339(text);
  if (!t) return std::nullopt;
  // Fractions of a millisecond are cut off: 1 second and 500900000 nanoseconds give 1000 + 500 =
  // 1500.
  return t->Seconds * 1000 + t->Nanos / 1000000;
}

utils::Error unmarshalError(std::string_view xml, std::string_view cause) {
  return utils::Error(fmt::format("Failed to unmarshal XML='{}'. {}", xml, cause));
}

}  // namespace

utils::Result<ParsedWindowsEvent> ParseWindowsEventFromXML(std::string_view xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(unmarshalError(xml, parsed.description()));
  const pugi::xml_node event = doc.document_element();
  if (std::string_view(event.name()) != "Event") {
    return std::unexpected(unmarshalError(
        xml, fmt::format("expected element type <Event> but have <{}>", event.name())));
  }
  // A missing child gives a null node in pugixml, and reading from that yields empty text. An
  // event without RenderingInfo therefore still parses, with Task and Opcode empty.
  const pugi::xml_node sys = event.child("System");
  const pugi::xml_node info = event.child("RenderingInfo");

  ParsedWindowsEvent out;
  WindowsSystemEvent& e = out.record;
  std::optional<std::string> bad;  // the first value that does not read
  // Reads a number without breaking off the parse: a bad value counts as 0 for the moment and is
  // noted in bad, which is checked once all fields are read. Only the first bad value is kept, so
  // the error names the earliest one.
  auto number = [&](std::string_view name, std::string_view text) -> std::uint64_t {
    auto v = decimal(text);
    if (!v && !bad) bad = fmt::format("{}: invalid number \"{}\"", name, text);
    return v.value_or(0);
  };
  const pugi::xml_node provider = sys.child("Provider");
  e.ProviderName = provider.attribute("Name").value();
  e.EventSourceName = provider.attribute("EventSourceName").value();
  e.EventId = std::to_string(number("EventID", sys.child_value("EventID")));
  e.Version = std::to_string(number("Version", sys.child_value("Version")));
  e.Level = levelName(number("Level", sys.child_value("Level")));
  e.Task = info.child_value("Task");
  e.Opcode = info.child_value("Opcode");
  // This view points into doc, so it must not be kept beyond this function.
  const std::string_view created = sys.child("TimeCreated").attribute("SystemTime").value();
  if (auto ms = systemTimeMs(created)) {
    e.TimeCreated = *ms;
  } else if (!bad) {
    bad = fmt::format("TimeCreated: invalid time \"{}\"", created);
  }
  out.recordId = number("EventRecordID", sys.child_value("EventRecordID"));
  e.RecordId = std::to_string(out.recordId);
  const pugi::xml_node correlation = sys.child("Correlation");
  e.ActivityId = correlation.attribute("ActivityID").value();
  e.RelatedActivityID = correlation.attribute("RelatedActivityID").value();
  const pugi::xml_node execution = sys.child("Execution");
  e.ProcessId = std::to_string(number("ProcessID", execution.attribute("ProcessID").value()));
  e.ThreadId = std::to_string(number("ThreadID", execution.attribute("ThreadID").value()));
  e.Channel = sys.child_value("Channel");
  e.HostName = sys.child_value("Computer");
  e.UserId = sys.child("Security").attribute("UserID").value();
  if (bad) return std::unexpected(unmarshalError(xml, *bad));
  // Zero stands for an absent id, and the collector also uses 0 for having no position, so such an
  // event cannot be placed and is refused.
  if (out.recordId == 0) return std::unexpected(unmarshalError(xml, "no EventRecordID"));
  return out;
}

// Levels 0 and 4 share one name, and an unknown level gives empty text instead of an error, so
// such an event is kept. The views point to literals and stay valid.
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

// Appends to out without clearing it. Event, process, thread and record ids are already decimal
// text in the record, while time_created is a count of milliseconds.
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
  // An odd last byte is not half a unit to be guessed at; the division drops it.
  const std::size_t units = utf16le.size() / 2;
  // Puts a unit together from its bytes, low byte first, so the result depends neither on the
  // machine's byte order nor on the buffer's alignment.
  auto unit = [&](std::size_t i) -> char32_t {
    return static_cast<char32_t>(std::to_integer<unsigned>(utf16le[2 * i]) |
                                 (std::to_integer<unsigned>(utf16le[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    char32_t cp = unit(i);
    // A zero unit ends the text, so a terminator counted in the rendered length does not reach the
    // XML parser.
    if (cp == 0) return;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600. The extra increment steps over the second unit, which would otherwise be read
      // as a lone surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form; the replacement character keeps
      // the output well-formed.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // Two bytes hold 11 bits: 0xE9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // Three bytes hold 16 bits: 0x20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // Four bytes serve the joined pairs: 0x1F600 becomes F0 9F 98 80.
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
}

}  // namespace agent::mavro::oslog
