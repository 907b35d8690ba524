// The single-line reader over any file content from any offset, with a small byte budget: the
// header's promises on offset, record count and budget are checked on every read.
#include <sstream>
#include <string>

#include "core/mavro/file/read/readers.h"
#include "fuzz_target.h"
#include "targets/reader_checks.h"

FUZZ_TARGET(line_reader) {
  const auto in = fuzzing::readers::decode(data, size);
  std::istringstream stream{std::string(in.rest)};
  auto r = agent::mavro::file::readLinesFrom(stream, "fuzz", in.offset, in.budget);
  fuzzing::readers::check(r, in, in.rest, false);
}
