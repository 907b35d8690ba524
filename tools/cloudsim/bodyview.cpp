/*
 * Turns a recorded request into a JSON view, and such a view into indented console text. viewOf
 * looks at the decode error first, then the body and the route, and shows a body that does not fit
 * its route's row or line shape as plain JSON. One Budget pays for the body and then for the
 * answer texts, so a large body leaves less room for the answer. viewText works from the view
 * alone and branches on its "kind", so the keys the two functions use must stay in step.
 */
#include "cloudsim/bodyview.h"

#include <sstream>

namespace cloudsim {
namespace {

using agent::utils::json::Json;

// Nested JSON texts are expanded this deep at most; deeper ones stay strings.
constexpr int EXPAND_DEPTH = 4;
// What a kept row or line costs beyond its texts (the document's own nodes), so many tiny rows
// cannot hold much more than the budget says.
constexpr std::size_t ITEM_OVERHEAD = 128;

// The replace handler puts a substitute character where a string holds invalid UTF-8; the default
// handler would throw on such agent data.
std::string pretty(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Strings that hold a JSON object or array become that value, for reading only.
void expandTexts(Json& j, int depth) {
  // Depth counts texts unpacked from within texts, not levels of objects or arrays: walking into a
  // container below passes it on unchanged.
  if (depth <= 0) return;
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    auto first = s.find_first_not_of(" \t\r\n");
    // Only text that starts like an object or array is parsed, so a string such as "42" stays a
    // string.
    if (first == std::string::npos || (s[first] != '{' && s[first] != '[')) return;
    auto inner = agent::utils::json::parse(s);
    if (!inner || !(inner->is_object() || inner->is_array())) return;
    // s refers to the string inside j and ends with this assignment, so nothing after it may use
    // s.
    j = std::move(*inner);
    expandTexts(j, depth - 1);
    return;
  }
  if (j.is_object() || j.is_array())
    for (auto& item : j) expandTexts(item, depth);
}

// A byte allowance where the first refusal spends the rest, so what is kept is an unbroken run
// from the start. With 300 left and rows costing 200, 150 and 90, the first is kept, the second is
// refused and empties the budget, and the third is refused too although 100 bytes had been free;
// omitted() is then 2.
class Budget {
 public:
  explicit Budget(std::size_t max) : left_(max) {}
  // Takes `n` bytes; false (and counts an omission) once the budget is spent.
  bool take(std::size_t n) {
    if (n > left_) {
      left_ = 0;
      ++omitted_;
      return false;
    }
    left_ -= n;
    return true;
  }
  std::size_t left() const { return left_; }
  std::size_t omitted() const { return omitted_; }

 private:
  std::size_t left_;
  std::size_t omitted_ = 0;
};

// Gives a member as plain text: absent and null become empty, a string comes without quotes, and
// other values as their JSON, so the number 1.5 gives "1.5".
std::string text(const Json& obj, const char* key) {
  const Json* v = agent::utils::json::find(obj, key);
  if (!v || v->is_null()) return {};
  return v->is_string() ? v->get<std::string>() : v->dump();
}

// The view is written only after every point has passed the shape check, so a false return leaves
// it untouched for the caller's JSON fallback. A null document counts as a post with no rows.
bool metricRows(const Json& doc, Budget& budget, Json& view) {
  if (!doc.is_array() && !doc.is_null()) return false;
  Json rows = Json::array();
  if (doc.is_array()) {
    for (const auto& point : doc) {
      const Json* metric = agent::utils::json::find(point, "metric");
      if (!metric || !metric->is_object()) return false;
      std::string wire = text(*metric, "metric_name");
      std::string name = wire;
      const Json* extra = agent::utils::json::find(*metric, "extra_info");
      if (extra && extra->is_object()) {
        name = text(*extra, "origin_metric_name");
        // An origin name "cpu" with prefix "a" and process "b" is shown as "cpu a b"; empty parts
        // add no space.
        if (auto prefix = text(*extra, "metric_prefix"); !prefix.empty()) name += " " + prefix;
        if (auto proc = text(*extra, "custom_proc_name"); !proc.empty()) name += " " + proc;
      }
      std::string dims;
      if (const Json* d = agent::utils::json::find(*metric, "dimensions"); d && d->is_array()) {
        for (const auto& dim : *d) {
          if (!dims.empty()) dims += ", ";
          dims += text(dim, "name") + "=" + text(dim, "value");
        }
      }
      Json row = {{"name", name},
                  {"value", text(point, "value")},
                  {"unit", text(point, "unit")},
                  {"dimensions", dims}};
      if (wire != name) row["wire_name"] = wire;
      // Going on instead of stopping lets take count each further row as omitted, and still checks
      // the shape of the remaining points.
      if (!budget.take(name.size() + wire.size() + dims.size() + ITEM_OVERHEAD)) continue;
      rows.push_back(std::move(row));
    }
  }
  view["kind"] = "metrics";
  view["rows"] = std::move(rows);
  return true;
}

// False, with the view untouched, unless the document has a "log_events" array; viewOf then shows
// it as JSON.
bool logLines(const Json& doc, Budget& budget, Json& view) {
  const Json* events = agent::utils::json::find(doc, "log_events");
  if (!events || !events->is_array()) return false;
  Json lines = Json::array();
  for (const auto& e : *events) {
    std::string message = text(e, "message");
    std::string path = text(e, "path");
    if (!budget.take(message.size() + path.size() + ITEM_OVERHEAD)) continue;
    lines.push_back({{"time", text(e, "time")},
                     {"path", path},
                     {"line_no", text(e, "line_no")},
                     {"message", message}});
  }
  view["kind"] = "logs";
  view["group"] = text(doc, "log_group_id");
  view["topic"] = text(doc, "log_topic_id");
  view["lines"] = std::move(lines);
  return true;
}

}  // namespace

std::string capText(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[cut] is the first byte to drop, and it exists because the text is longer than max. For
  // "abcé" (5 bytes) and max 4 it is the second byte of "é", so cut moves back to 3 and 2 bytes
  // are reported dropped. The note comes on top of max.
  std::size_t cut = max;
  // Back to the start of a UTF-8 sequence, so the cut text stays valid.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::size_t dropped = s.size() - cut;
  s.resize(cut);
  s += "\n... " + std::to_string(dropped) + " more bytes not kept";
  return s;
}

Json viewOf(const Recorded& r, std::size_t budget) {
  Json view = Json::object();
  Budget left(budget);
  bool truncated = false;
  // Cuts a text to the room left and charges for it. The note capText adds can make the result
  // longer than the room, so the charge is limited to what is left; otherwise take would refuse it
  // and count a cut text as an omitted row.
  auto capped = [&](std::string t) {
    std::size_t room = left.left();
    if (t.size() > room) truncated = true;
    t = capText(std::move(t), room);
    left.take(std::min(t.size(), left.left()));
    return t;
  };

  if (!r.decodeError.empty()) {
    view["kind"] = "error";
    view["text"] = r.decodeError;
  } else if (r.body.empty()) {
    view["kind"] = "empty";
  } else if (auto doc = agent::utils::json::parse(r.body); !doc) {
    view["kind"] = "text";
    view["text"] = capped(r.body);
  } else {
    bool shaped = false;
    if (r.route == Route::MetricData || r.route == Route::DetailedMetricData)
      shaped = metricRows(*doc, left, view);
    else if (r.route == Route::Logs)
      shaped = logLines(*doc, left, view);
    // Reached both by routes without a special shape and by metric or log bodies that did not
    // match theirs.
    if (!shaped) {
      Json shown = *doc;
      expandTexts(shown, EXPAND_DEPTH);
      view["kind"] = r.route == Route::AgentStatus ? "heartbeat" : "json";
      view[r.route == Route::AgentStatus ? "sent" : "text"] = capped(pretty(shown));
    }
  }

  if (!r.answer.empty()) {
    auto answer = agent::utils::json::parse(r.answer);
    if (r.route == Route::AgentStatus && answer && answer->is_object()) {
      Json pushed = Json::array();
      // The order here is also the order in which the members draw on the remaining budget.
      for (const char* member : {"mavro_config", "kymo_config", "version", "download_url", "md5"}) {
        const Json* v = agent::utils::json::find(*answer, member);
        if (!v || (v->is_string() && v->get_ref<const std::string&>().empty())) continue;
        Json shown = *v;
        expandTexts(shown, EXPAND_DEPTH);
        // A member that is still a string after expansion is shown raw, without JSON quotes and
        // escapes.
        pushed.push_back(
            {{"member", member},
             {"text", capped(shown.is_string() ? shown.get<std::string>() : pretty(shown))}});
      }
      view["pushed"] = std::move(pushed);
    }
    if (r.route == Route::AgentStatus && answer && answer->is_object()) {
      // Its members are all in "pushed".
    } else if (answer) {
      Json shown = *answer;
      expandTexts(shown, EXPAND_DEPTH);
      view["answer"] = capped(pretty(shown));
    } else {
      view["answer"] = capped(r.answer);
    }
  }
  if (left.omitted() > 0) view["omitted"] = left.omitted();
  if (truncated) view["truncated"] = true;
  return view;
}

std::string viewText(const Json& view, const std::string& indent) {
  std::ostringstream out;
  auto str = [&](const char* key) { return view.contains(key) ? text(view, key) : std::string(); };
  auto block = [&](const std::string& t) {
    // Splitting into lines puts the indent before each one; a final newline in the text does not
    // add an empty line.
    std::istringstream in(t);
    for (std::string line; std::getline(in, line);) out << indent << line << '\n';
  };
  const std::string kind = str("kind");
  if (kind == "metrics") {
    // The view is const, so indexing cannot create a missing key: "rows" has to be there whenever
    // the kind is "metrics", and metricRows sets both together.
    for (const auto& row : view["rows"]) {
      out << indent << text(row, "name") << " = " << text(row, "value");
      if (auto unit = text(row, "unit"); !unit.empty()) out << ' ' << unit;
      if (auto dims = text(row, "dimensions"); !dims.empty()) out << "  [" << dims << ']';
      out << '\n';
    }
  } else if (kind == "logs") {
    out << indent << "group " << str("group") << ", topic " << str("topic") << '\n';
    for (const auto& line : view["lines"])
      out << indent << text(line, "path") << ':' << text(line, "line_no") << "  "
          << text(line, "message") << '\n';
  } else if (kind == "heartbeat") {
    block(str("sent"));
  } else if (kind == "json" || kind == "text") {
    block(str("text"));
  } else if (kind == "error") {
    out << indent << "undecodable body: " << str("text") << '\n';
  }
  if (view.contains("omitted"))
    out << indent << "... " << text(view, "omitted") << " more not kept\n";
  if (view.contains("answer")) {
    out << indent << "answer:\n";
    block(str("answer"));
  }
  if (view.contains("pushed")) {
    for (const auto& p : view["pushed"]) {
      out << indent << "answer pushes " << text(p, "member") << ":\n";
      block(text(p, "text"));
    }
  }
  return out.str();
}

}  // namespace cloudsim
