#pragma once
// A request as a person wants to read it: the body decoded (gzip undone by the recorder, JSON
// pretty-printed, metric posts as rows, log uploads as lines, heartbeats with what their answer
// pushed). The live page renders these views; `cloudsim --show-bodies` prints them.
#include <cstddef>
#include <string>

#include "cloudsim/types.h"
#include "core/utils/text/json.h"

namespace cloudsim {

// Bytes of decoded text kept per request; rows and lines past it are counted, not kept, so a
// long-running simulator holds a bounded history whatever the agent sends.
constexpr std::size_t VIEW_BUDGET = 32 * 1024;

// {"kind": ..., ...} with kind one of
//   "metrics"   "rows": [{"name","value","unit","dimensions","wire_name"}] (wire_name only when
//               the name on the wire is a hashed one)
//   "logs"      "group", "topic", "lines": [{"time","path","line_no","message"}]
//   "heartbeat" "sent": text, "pushed": [{"member","text"}] (non-empty members of the answer)
//   "json"      "text": the body pretty-printed
//   "text"      "text": the body as it came (not JSON)
//   "empty"     no body
//   "error"     "text": why the body could not be decoded
// plus "omitted" (rows or lines not kept), "answer" (the answer body pretty-printed, when there
// is one) and "truncated" (a text was cut at the budget). JSON texts carried inside strings (a
// pushed configuration, a heartbeat's detail) are shown expanded.
agent::utils::json::Json viewOf(const Recorded& r, std::size_t budget = VIEW_BUDGET);

// The view as console text, each line indented by `indent`.
std::string viewText(const agent::utils::json::Json& view, const std::string& indent = "    ");

// `text` cut to at most `max` bytes at a character boundary, with a note of what was left out.
std::string capText(std::string text, std::size_t max);

}  // namespace cloudsim
