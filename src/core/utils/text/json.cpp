/*
 * Reads JSON text into a document, looks members up by key and writes documents back as text.
 * Parsing repairs the encoding, checks the depth and only then builds the tree. The get functions
 * treat an absent or null member as the fallback, while the require functions report it as an
 * error. Both rest on find, so they share its key matching.
 */
#include "core/utils/text/json.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace agent::utils::json {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters are folded ('A' 65 + 32 = 'a' 97); bytes of multibyte characters must
    // match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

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

// Works on finished JSON text: these three characters can occur there only inside strings, so
// replacing them never touches the structure.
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

// "line L, column C" (both from 1) of the byte at `offset`.
std::string positionOf(std::string_view text, std::size_t offset) {
  // The clamp lets an error reported past the end point just behind the last byte.
  offset = std::min(offset, text.size());
  std::size_t line = 1, lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// The offset of the bracket that opens level MAX_DEPTH + 1, if any. Scanned before parsing so a
// document of brackets costs one pass instead of a tree (and a recursion) as deep as the text.
std::optional<std::size_t> tooDeepAt(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Brackets inside strings do not nest, and the escaped flag keeps \" from ending the string
    // early.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // 64 open levels pass; the 65th opening bracket is reported.
      if (++depth > MAX_DEPTH) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Json> parse(std::string_view text) {
  const auto repaired = replaceInvalidUtf8(text);
  // The view may point into `repaired`, which therefore has to live until the function returns.
  // Error positions count bytes of this repaired text.
  const std::string_view valid = repaired ? std::string_view(*repaired) : text;
  if (auto at = tooDeepAt(valid)) {
    return fail("json: nested deeper than " + std::to_string(MAX_DEPTH) + " levels at " +
                positionOf(valid, *at));
  }
  try {
    return Json::parse(valid.begin(), valid.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The reader's own message quotes the token it stopped in, which may be a secret (a key
    // whose closing quote is missing): only the position is kept.
    return fail("json: syntax error at " + positionOf(valid, e.byte == 0 ? 0 : e.byte - 1));
  } catch (const std::exception&) {
    return fail("json: invalid document");
  }
}

const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  // No early exit, so the last match wins: {"a":1,"A":2} gives 2 for "a". The pointer refers into
  // `obj` and is valid only while that document lives unchanged.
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
    // Values above the int64 maximum are held as unsigned and would turn negative in the
    // conversion below.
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
  // The parser stores non-negative integers as unsigned, so 5 passes while -1 and 5.0 are refused.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  return typeError(key, "unsigned integer", *v);
}

Result<double> getNumber(const Json& obj, std::string_view key, double fallback) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_number()) return typeError(key, "number", *v);
  return v->get<double>();
}

std::string dump(const Json& doc) {
  // Indent -1 gives compact text, and the replace handler writes U+FFFD where the default one
  // would throw on invalid UTF-8.
  std::string s = doc.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  escapeHtml(s);
  return s;
}

// Passes on the parse error of `doc` if there is one. The pointer refers into `doc`, which must
// outlive its use. A member holding null counts as found, so requireBool and requireString refuse
// it as a wrong type.
Result<const Json*> requireMember(const Result<Json>& doc, std::string_view key) {
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) {
    return fail(std::string("the config is a JSON ") + doc->type_name() + ", not an object");
  }
  const Json* v = find(*doc, key);
  if (!v) return fail("member \"" + std::string(key) + "\" not found");
  return v;
}

namespace {

std::string memberTypeError(std::string_view key, const char* want, const Json& got) {
  return "member \"" + std::string(key) + "\" is a " + got.type_name() + ", not a " + want;
}

}  // namespace

Result<bool> requireBool(const Result<Json>& doc, std::string_view key) {
  auto v = requireMember(doc, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return fail(memberTypeError(key, "boolean", **v));
  return (*v)->get<bool>();
}

Result<std::string> requireString(const Result<Json>& doc, std::string_view key) {
  auto v = requireMember(doc, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return fail(memberTypeError(key, "string", **v));
  return (*v)->get<std::string>();
}

std::unexpected<Error> cannotUnmarshal(std::string_view want, const Json& got) {
  return fail(std::string("json: cannot unmarshal ") + got.type_name() + " into " +
              std::string(want));
}

// An absent or null member is no error: `out` is overwritten with the getter's default, here an
// empty string, and does not keep its earlier value.
void Fields::text(std::string_view key, std::string& out) {
  if (err_) return;
  if (auto v = getString(obj_, key)) {
    out = std::move(*v);
  } else {
    err_ = v.error();
  }
}

void Fields::flag(std::string_view key, bool& out) {
  // Once an error is kept, later calls return at once, so callers can read all fields and check
  // error() at the end.
  if (err_) return;
  if (auto v = getBool(obj_, key)) {
    out = *v;
  } else {
    err_ = v.error();
  }
}

// Absent or null sets 0; a fraction or an out-of-range number becomes the kept error.
void Fields::integer(std::string_view key, std::int64_t& out) {
  if (err_) return;
  if (auto v = getInt(obj_, key)) {
    out = *v;
  } else {
    err_ = v.error();
  }
}

}  // namespace agent::utils::json
