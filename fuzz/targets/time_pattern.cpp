// A log topic's date pattern (from configuration) read against any text (from a log): the pattern
// before the first NUL byte, the text after it.
#include <chrono>

#include "core/utils/text/timepattern.h"
#include "fuzz_target.h"

FUZZ_TARGET(time_pattern) {
  using namespace std::chrono;
  // A fixed "now": a pattern without a year takes its year from it.
  static const agent::utils::TimePoint now = sys_days{year{2026} / June / 15} + hours{12};
  auto [format, value] = fuzzing::split(data, size);
  (void)agent::utils::replace(format);
  (void)agent::utils::GetReg(format);
  (void)agent::utils::Parse(format, value, now);
}
