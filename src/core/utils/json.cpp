/*
 * Reads JSON through nlohmann, turning its exceptions and type mismatches into Result errors, and
 * writes it in two ways. The typed getters share find() for lookup and typeError() for their
 * messages. dump() serialises a whole document and then escapes the text, while Writer appends
 * straight to the caller's buffer through appendString and appendNumber. Both ways take their HTML
 * escapes from htmlEscape, so they agree on those characters.
 */
#include "core/utils/json.h"

#include "core/utils/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace agent::utils::json {
namespace {

// Folds A-Z by hand, independent of the locale; bytes of non-ASCII characters must be identical.
// "PortNum" equals "portnum".
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Reports the type found as well as the one wanted, for example: json: cannot read "PortNum" of
// type string as integer.
std::unexpected<Error> typeError(std::string_view key, const char* want, const Json& got) {
  return fail("json: cannot read \"" + std::string(key) + "\" of type " + got.type_name() + " as " +
              want);
}

// The escaped form of '<', '>' and '&', or nullptr for any other character.
const char* htmlEscape(char c) {
  switch (c) {
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      return nullptr;
  }
}

void escapeHtml(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (const char* e = htmlEscape(c)) {
      out += e;
    } else {
      out += c;
    }
  }
  s.swap(out);
}

}  // namespace

Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Scans to the end instead of stopping at the first hit: in {"a":1,"A":2} the key "a" finds 2. The
// pointer refers into obj and lasts only as long as that member does.
const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalsIgnoreCase(it.key(), key)) found = &it.value();
  }
  return found;
}

Result<std::string> getString(const Json& obj, std::string_view key, std::string fallback) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_string()) return typeError(key, "string", *v);
  return v->get<std::string>();
}

Result<bool> getBool(const Json& obj, std::string_view key, bool fallback) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_boolean()) return typeError(key, "boolean", *v);
  return v->get<bool>();
}

Result<std::int64_t> getInt(const Json& obj, std::string_view key, std::int64_t fallback) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return fallback;
  if (v->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, and this limit must be tested before
    // the conversion: 9223372036854775808 would otherwise come out negative. A literal such as 3.0
    // is held as floating point and is refused below.
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return typeError(key, "64-bit integer", *v);
    return v->get<std::int64_t>();
  }
  return typeError(key, "integer", *v);
}

Result<std::uint64_t> getUint(const Json& obj, std::string_view key, std::uint64_t fallback) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return fallback;
  // A parsed -1 is held as a signed integer, so it is refused rather than wrapped to a huge value.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  return typeError(key, "unsigned integer", *v);
}

Result<double> getNumber(const Json& obj, std::string_view key, double fallback) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return fallback;
  // Accepts integers too, so 80 reads as 80.0; beyond 2^53 an integer may be rounded.
  if (!v->is_number()) return typeError(key, "number", *v);
  return v->get<double>();
}

std::string dump(const Json& doc) {
  // Without the replace handler, nlohmann throws on a string holding invalid UTF-8.
  std::string s = doc.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  escapeHtml(s);
  return s;
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8CharLength(s, i);
      // Zero marks a byte that starts no valid character. It is replaced alone and the scan
      // resumes at the next byte, so valid text after it survives.
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (const char* e = htmlEscape(static_cast<char>(c))) {
          out += e;
        } else if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.push_back('0');
    return;
  }
  // Ample for either format: plain digits stop below 1e21, and values just above 1e-6 need about
  // 25 characters with sign and leading zeros.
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
    // "1e+21" splits into mantissa "1", sign "+" and digits "21".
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

// One flag is enough for any nesting depth. Opening a container or writing a key clears it, while
// a finished value or a closed container sets it. In {"a":1,"b":2} the 1 follows a key and gets no
// comma, and "b" follows a value and gets one.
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
  // A closed container is itself a finished value of its parent, so whatever follows needs a
  // comma. Balancing begin and end calls is up to the caller.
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
// The const char* overload in the class keeps string literals away from this one, since a pointer
// converts to bool more readily than to string_view.
Writer& Writer::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  needComma_ = true;
  return *this;
}
Writer& Writer::value(std::int64_t v) {
  separate();
  // The longest values, such as -9223372036854775808, take 20 characters.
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
// The text is copied unchecked and unescaped, so it must be exactly one complete JSON value.
Writer& Writer::raw(std::string_view encoded) {
  separate();
  out_ += encoded;
  needComma_ = true;
  return *this;
}

}  // namespace agent::utils::json
