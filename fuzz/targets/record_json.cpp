// record.json as an earlier run (or a crash half-way through its write) left it. The agent writes
// the states it read back into the same file, so every record it accepts must be written and read
// again to the same states, and written a second time to the same text.
#include <cstdlib>

#include "core/mavro/file/record_json.h"
#include "fuzz_target.h"

namespace file = agent::mavro::file;

namespace {

bool same(const file::FileState& a, const file::FileState& b) {
  return a.FilePath == b.FilePath && a.OffSet == b.OffSet && a.FileStateOS == b.FileStateOS &&
         a.FingerPrint == b.FingerPrint && a.Finished == b.Finished && a.Timestamp == b.Timestamp &&
         a.LineNumber == b.LineNumber;
}

}  // namespace

FUZZ_TARGET(record_json) {
  auto states = file::decodeStates(fuzzing::text(data, size));
  if (!states) return;
  auto text = file::encodeStates(*states);
  // Only a time the record cannot write may stop it; such a time cannot have been read.
  if (!text) std::abort();
  auto back = file::decodeStates(*text);
  if (!back || back->States.size() != states->States.size()) std::abort();
  for (std::size_t i = 0; i < states->States.size(); ++i) {
    if (!same(states->States[i], back->States[i])) std::abort();
  }
  auto again = file::encodeStates(*back);
  if (!again || *again != *text) std::abort();
}
