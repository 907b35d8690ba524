/*
 * Turns file states into JSON text and back, keeping no state between calls. Encoding streams each
 * state through a writer in a fixed member order. Decoding parses the whole text into a tree
 * first, then takes each array entry through decodeState, which leaves the nested identity object
 * to decodeOS. Errors travel up as values: the first one ends the pass and drops what was built so
 * far, so a caller gets the full list or none.
 */
#include "core/mavro/file/record_json.h"

#include "core/utils/text/json.h"
#include "core/utils/text/json_writer.h"

namespace agent::mavro::file {
namespace {

namespace json = utils::json;

utils::Result<StateOS> decodeOS(const json::Json& obj) {
  const json::Json* os = json::find(obj, "fileStateOs");
  StateOS out;
  // An absent or null identity object is accepted and leaves the default StateOS; any other value
  // that is not an object is refused.
  if (!os || os->is_null()) return out;
  if (!os->is_object()) return utils::fail("json: \"fileStateOs\" is not an object");
  auto hi = json::getUint(*os, "idxhi");
  auto lo = json::getUint(*os, "idxlo");
  auto vol = json::getUint(*os, "vol");
  if (!hi) return std::unexpected(hi.error());
  if (!lo) return std::unexpected(lo.error());
  if (!vol) return std::unexpected(vol.error());
  out.IdxHi = *hi;
  out.IdxLo = *lo;
  out.Vol = *vol;
  return out;
}

utils::Result<FileState> decodeState(const json::Json& obj) {
  if (!obj.is_object()) return utils::fail("json: a file state is not an object");
  FileState s;
  auto path = json::getString(obj, "filePath");
  if (!path) return std::unexpected(path.error());
  s.FilePath = std::move(*path);
  auto offset = json::getUint(obj, "offset");
  if (!offset) return std::unexpected(offset.error());
  s.OffSet = *offset;
  auto os = decodeOS(obj);
  if (!os) return std::unexpected(os.error());
  s.FileStateOS = *os;
  auto fp = json::getString(obj, "finger_print");
  if (!fp) return std::unexpected(fp.error());
  s.FingerPrint = std::move(*fp);
  // Read only to refuse a wrong type; the stored value is not used.
  if (auto finished = json::getBool(obj, "finished"); !finished) {
    return std::unexpected(finished.error());
  }
  // Set whatever the text said: FinishedStatesWhere, DropState and the pruning of memory in the
  // recorder all pass over a state that is not finished.
  s.Finished = true;
  auto ts = json::getString(obj, "timestamp");
  if (!ts) return std::unexpected(ts.error());
  // An absent or null member is not parsed and the state keeps its default time. A present but
  // empty string does reach the parser and is refused, as it has no digits.
  if (const json::Json* raw = json::find(obj, "timestamp"); raw && !raw->is_null()) {
    auto t = parseRfc3339(*ts);
    if (!t) return utils::fail("json: \"timestamp\" is not an RFC 3339 time");
    s.Timestamp = *t;
  }
  auto line = json::getUint(obj, "line_number");
  if (!line) return std::unexpected(line.error());
  s.LineNumber = *line;
  return s;
}

}  // namespace

utils::Result<std::string> encodeStates(const FileStates& states) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const FileState& s : states.States) {
    auto ts = formatRfc3339(s.Timestamp);
    // Leaves in the middle of the array; the partial text is local and goes away with the error.
    if (!ts) return std::unexpected(ts.error());
    w.beginObject()
        .key("filePath")
        .value(s.FilePath)
        .key("offset")
        .value(s.OffSet)
        .key("fileStateOs")
        .beginObject()
        .key("idxhi")
        .value(s.FileStateOS.IdxHi)
        .key("idxlo")
        .value(s.FileStateOS.IdxLo)
        .key("vol")
        .value(s.FileStateOS.Vol)
        .endObject()
        .key("finger_print")
        .value(s.FingerPrint)
        .key("finished")
        .value(s.Finished)
        .key("timestamp")
        .value(*ts)
        .key("line_number")
        .value(s.LineNumber)
        .endObject();
  }
  w.endArray();
  out += '\n';
  return out;
}

utils::Result<FileStates> decodeStates(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  FileStates out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return utils::fail("json: the record is not an array");
  for (const json::Json& item : *doc) {
    // An entry of null carries nothing to resume from.
    if (item.is_null()) continue;
    auto s = decodeState(item);
    if (!s) return std::unexpected(s.error());
    // Order and repeated entries are kept as they stand; two entries with one identity both come
    // back.
    out.States.push_back(std::move(*s));
  }
  return out;
}

}  // namespace agent::mavro::file
