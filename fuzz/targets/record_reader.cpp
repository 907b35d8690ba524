// The multi-line record reader: the start mark (a topic's regular expression) before the first
// NUL byte, the file content after it, with a small budget and any offset.
#include <sstream>
#include <string>

#include <re2/re2.h>

#include "core/mavro/file/read/readers.h"
#include "fuzz_target.h"
#include "targets/reader_checks.h"

FUZZ_TARGET(record_reader) {
  const auto in = fuzzing::readers::decode(data, size);
  auto [mark, content] =
      fuzzing::split(reinterpret_cast<const std::uint8_t*>(in.rest.data()), in.rest.size());
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 startMark(re2::StringPiece(mark.data(), mark.size()), options);
  if (!startMark.ok()) return;
  std::istringstream stream{std::string(content)};
  auto r = agent::mavro::file::readRecordsFrom(stream, "fuzz", in.offset, in.budget, startMark);
  fuzzing::readers::check(r, in, content, true);
}
