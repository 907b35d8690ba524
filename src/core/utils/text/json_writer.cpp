#include "core/utils/text/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/utils/text/utf8.h"

namespace agent::utils::json {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// The escaped form of every ASCII byte that a JSON string may not carry as it is, or that the
// writing rules rewrite; an empty entry means the byte is copied.
struct EscapeTable {
  char text[128][7] = {};
  unsigned char size[128] = {};
};

constexpr EscapeTable makeEscapeTable() {
  EscapeTable t;
  auto set = [&](unsigned char c, std::string_view e) {
    for (std::size_t k = 0; k < e.size(); ++k) t.text[c][k] = e[k];
    t.size[c] = static_cast<unsigned char>(e.size());
  };
  constexpr char hex[] = "0123456789abcdef";
  for (unsigned char c = 0; c < 0x20; ++c) {
    const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
    set(c, std::string_view(u, 6));
  }
  set('\n', "\\n");
  set('\r', "\\r");
  set('\t', "\\t");
  set('"', "\\\"");
  set('\\', "\\\\");
  set('<', "\\u003c");
  set('>', "\\u003e");
  set('&', "\\u0026");
  return t;
}

constexpr EscapeTable ESCAPES = makeEscapeTable();

// Calls `clean(begin, end)` for each maximal run of valid UTF-8 in `text` and `invalid()` for
// each byte that starts no valid character, in order. Runs of valid multibyte characters stay
// whole, so callers append them in one call.
template <typename Clean, typename Invalid>
void forEachUtf8Run(std::string_view text, Clean clean, Invalid invalid) {
  std::size_t run = 0, i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (std::size_t n = utf8CharLength(text, i)) {
      i += n;
      continue;
    }
    clean(run, i);
    invalid();
    run = ++i;
  }
  clean(run, i);
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Clean runs go in with one append: a byte-by-byte push_back was half the cost of a report.
  const char* data = s.data();
  std::size_t run = 0, i = 0;
  auto flush = [&] { out.append(data + run, i - run); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (ESCAPES.size[c] == 0) {
        ++i;
        continue;
      }
      flush();
      out.append(ESCAPES.text[c], ESCAPES.size[c]);
    } else if (std::size_t n = utf8CharLength(s, i)) {
      i += n;
      continue;
    } else {
      flush();
      out += REPLACEMENT;
    }
    run = ++i;
  }
  flush();
  out.push_back('"');
}

std::size_t invalidUtf8Bytes(std::string_view text) {
  std::size_t count = 0;
  forEachUtf8Run(
      text, [](std::size_t, std::size_t) {}, [&] { ++count; });
  return count;
}

std::optional<std::string> replaceInvalidUtf8(std::string_view text) {
  // Valid text, the usual case, is only scanned.
  if (invalidUtf8Bytes(text) == 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 16);
  forEachUtf8Run(
      text, [&](std::size_t b, std::size_t e) { out.append(text.data() + b, e - b); },
      [&] { out += REPLACEMENT; });
  return out;
}

std::string logSafe(std::string_view text) {
  std::string out;
  if (auto fixed = replaceInvalidUtf8(text)) {
    out = std::move(*fixed);
  } else {
    out.assign(text);
  }
  // A line break or terminal control in untrusted text would let it forge or hide log lines.
  const auto isControl = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
  if (std::none_of(out.begin(), out.end(), isControl)) return out;
  std::string escaped;
  escaped.reserve(out.size() + 16);
  for (char ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isControl(c)) {
      escaped.push_back(ch);
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      static constexpr char HEX[] = "0123456789abcdef";
      escaped += "\\x";
      escaped.push_back(HEX[c >> 4]);
      escaped.push_back(HEX[c & 0xf]);
    }
  }
  return escaped;
}

std::optional<std::string> invalidUtf8Note(std::string_view text, std::string_view source) {
  const std::size_t bad = invalidUtf8Bytes(text);
  if (bad == 0) return std::nullopt;
  return logSafe(source) + " is not valid UTF-8: " + std::to_string(bad) +
         " byte(s) read as U+FFFD";
}

void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.push_back('0');
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Plain digits for the everyday range, exponent form for the very large and very small.
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                 : std::chars_format::fixed;
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (fmt == std::chars_format::scientific) {
    // "1e+21" and "1e-07" as most JSON writers print them: two-digit exponents keep no padding.
    auto e = text.find('e');
    std::string mant(text.substr(0, e));
    std::string exp(text.substr(e + 1));
    char sign = exp[0];
    std::string digits = exp.substr(1);
    while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
    out += mant;
    out.push_back('e');
    out.push_back(sign);
    out += digits;
    return;
  }
  out += text;
}

void Writer::separate() {
  if (needComma_) out_.push_back(',');
}

Writer& Writer::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}
Writer& Writer::endObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}
Writer& Writer::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}
Writer& Writer::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}
Writer& Writer::key(std::string_view k) {
  separate();
  appendString(out_, k);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}
Writer& Writer::value(std::string_view s) {
  separate();
  appendString(out_, s);
  needComma_ = true;
  return *this;
}
Writer& Writer::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  needComma_ = true;
  return *this;
}
Writer& Writer::value(std::int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  needComma_ = true;
  return *this;
}
Writer& Writer::value(std::uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  needComma_ = true;
  return *this;
}
Writer& Writer::value(double v) {
  separate();
  appendNumber(out_, v);
  needComma_ = true;
  return *this;
}
Writer& Writer::null() {
  separate();
  out_ += "null";
  needComma_ = true;
  return *this;
}
Writer& Writer::raw(std::string_view encoded) {
  separate();
  out_ += encoded;
  needComma_ = true;
  return *this;
}

}  // namespace agent::utils::json
