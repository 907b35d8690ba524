#pragma once
// The one home of the agent's JSON rules; the writing half lives in json_writer.h, which code
// that only writes includes instead of this header.
// Reading: keys match without regard to letter case (the last matching member wins, as when the
// members are applied in order), unknown keys are ignored, and the typed getters refuse a member
// of the wrong type. A byte that starts no valid UTF-8 character reads as U+FFFD instead of
// making the whole document unreadable (hosts often save files in a legacy code page).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/utils/text/errors.h"
#include "core/utils/text/json_writer.h"

namespace agent::utils::json {

// Documents keep their members in text order, so "the last matching member" means the last one
// written and a document written back keeps its order.
using Json = nlohmann::ordered_json;
using OrderedJson = Json;

// Reads members of one object into fields with the typed getters, keeping the first error; the
// fields after an error are left as they were.
class Fields {
 public:
  explicit Fields(const Json& obj) : obj_(obj) {}
  void text(std::string_view key, std::string& out);
  void flag(std::string_view key, bool& out);
  void integer(std::string_view key, std::int64_t& out);
  const std::optional<Error>& error() const { return err_; }

 private:
  const Json& obj_;
  std::optional<Error> err_;
};

// Documents nested deeper than this are refused before any tree is built.
inline constexpr int MAX_DEPTH = 64;

// Parses a whole document; trailing non-blank text is an error, and so is nesting deeper than
// MAX_DEPTH. Invalid UTF-8 bytes are read as U+FFFD (see invalidUtf8Note to tell the reader of a
// log which document carried them). The error text gives the line and column of the fault and
// never quotes the document, so it is safe to log whatever the document holds.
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

// The member `key` of a pushed document, which must be an object holding it; the error says
// which of these failed (or the document's own parse error).
Result<const Json*> requireMember(const Result<Json>& doc, std::string_view key);
// requireMember of a boolean or a string member; a member of another type is an error naming it.
Result<bool> requireBool(const Result<Json>& doc, std::string_view key);
Result<std::string> requireString(const Result<Json>& doc, std::string_view key);

// The decoders' error for a value of the wrong kind: "json: cannot unmarshal <type> into <want>".
std::unexpected<Error> cannotUnmarshal(std::string_view want, const Json& got);

// The compact text of a document, under the writing rules of json_writer.h.
std::string dump(const Json& doc);

}  // namespace agent::utils::json
