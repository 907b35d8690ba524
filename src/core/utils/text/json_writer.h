#pragma once
// The agent's JSON writing rules, apart from the reader (json.h) so that the hot paths which only
// write (the metric model, the senders) do not pull in the DOM library. Writing is compact, keys
// in the order written, '<' '>' '&' as \u003c \u003e \u0026, each byte that starts no valid UTF-8
// character as U+FFFD, numbers in their shortest round-trip form.
// The same U+FFFD rule makes foreign text safe to read as JSON and to write to the logs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::utils::json {

// Appends `s` as a quoted JSON string under the writing rules above.
void appendString(std::string& out, std::string_view s);

// Appends a number in the shortest form that reads back to the same double ("1", "0.5",
// "1e+21"); NaN and infinities, which JSON cannot carry, are written as 0.
void appendNumber(std::string& out, double v);

// A streaming writer for hot paths and exact wire documents: no DOM, one reusable buffer.
// The caller writes keys and values in order; commas are placed automatically.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(std::int64_t v);
  Writer& value(std::uint64_t v);
  Writer& value(int v) { return value(static_cast<std::int64_t>(v)); }
  Writer& value(double v);
  Writer& null();
  // Appends an already encoded JSON value.
  Writer& raw(std::string_view encoded);

 private:
  void separate();
  std::string& out_;
  bool needComma_ = false;
};

// How many bytes of `text` start no valid UTF-8 character (a stray or missing continuation byte,
// an overlong form, a surrogate, a value above U+10FFFF); 0 for valid text.
std::size_t invalidUtf8Bytes(std::string_view text);

// Nothing when `text` is valid UTF-8 (no copy is made); otherwise a copy with each byte counted
// by invalidUtf8Bytes replaced by U+FFFD, the rest unchanged.
std::optional<std::string> replaceInvalidUtf8(std::string_view text);

// `text` as it may be written to a log: a copy with invalid bytes as U+FFFD, so a document or
// body in a legacy code page never puts invalid UTF-8 into the agent's own log files, and with
// line breaks and other control characters but the tab escaped ("\n", "\r", "\x1b"), so no
// text can forge or hide a line.
std::string logSafe(std::string_view text);

// A warning naming `source` (a file path, "Heartbeat response", ...) when `text` carries bytes
// that are not UTF-8, which the reader takes as U+FFFD; nothing for valid text. Meant to be
// logged once per document, not per byte.
std::optional<std::string> invalidUtf8Note(std::string_view text, std::string_view source);

}  // namespace agent::utils::json
