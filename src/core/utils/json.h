#pragma once
// The one home of the agent's JSON rules.
// Reading: keys match without regard to letter case (the last matching member wins, as when the
// members are applied in order), unknown keys are ignored, and the typed getters refuse a member
// of the wrong type. Writing: compact, keys in the order written, '<' '>' '&' as \u003c \u003e
// \u0026, invalid UTF-8 replaced by U+FFFD, numbers in their shortest round-trip form.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/utils/errors.h"

namespace agent::utils::json {

// Documents keep their members in text order, so "the last matching member" means the last one
// written and a document written back keeps its order.
using Json = nlohmann::ordered_json;
using OrderedJson = Json;

// Parses a whole document; trailing non-blank text is an error.
Result<Json> parse(std::string_view text);

// The member of `obj` whose key equals `key` ignoring ASCII case; nullptr if none or `obj` is not
// an object.
const Json* find(const Json& obj, std::string_view key);

// Typed getters: an absent member or null gives `fallback`; a member of another type is an error
// naming the key. Integers refuse fractions and out-of-range values.
Result<std::string> getString(const Json& obj, std::string_view key, std::string fallback = {});
Result<bool> getBool(const Json& obj, std::string_view key, bool fallback = false);
Result<std::int64_t> getInt(const Json& obj, std::string_view key, std::int64_t fallback = 0);
Result<std::uint64_t> getUint(const Json& obj, std::string_view key, std::uint64_t fallback = 0);
Result<double> getNumber(const Json& obj, std::string_view key, double fallback = 0);

// The compact text of a document, under the writing rules above.
std::string dump(const Json& doc);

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

}  // namespace agent::utils::json
