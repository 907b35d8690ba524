// windows_os_log_record.json as an earlier run left it, or as a person edited it. What is
// decoded is written and read back to the same states, and written again to the same text.
#include <cstdlib>

#include "core/mavro/oslog/os_log_record.h"
#include "fuzz_target.h"

namespace oslog = agent::mavro::oslog;

FUZZ_TARGET(os_log_record) {
  const oslog::DecodedChannelStates decoded = oslog::decodeChannelStates(fuzzing::text(data, size));
  const std::string text = oslog::encodeChannelStates(decoded.states);
  const oslog::DecodedChannelStates back = oslog::decodeChannelStates(text);
  if (back.error || back.states != decoded.states) std::abort();
  if (oslog::encodeChannelStates(back.states) != text) std::abort();
}
