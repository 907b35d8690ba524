// The time of a log record: the pattern before the first NUL byte, the time text found in the log
// after it, read with a fixed clock and a fixed fallback.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/utils/text/timepattern.h"
#include "fuzz_target.h"

FUZZ_TARGET(log_time) {
  using namespace std::chrono;
  using agent::utils::TimePoint;
  static const TimePoint now = sys_days{year{2026} / June / 15} + hours{12};
  static const TimePoint recent = sys_days{year{2026} / June / 14} + hours{3};
  auto [pattern, content] = fuzzing::split(data, size);
  for (TimePoint fallback : {TimePoint{}, recent}) {
    auto t = agent::utils::ParseLogTime(content, pattern, fallback, now);
    // On any error the caller stamps the record with what it got: it must be the fallback (now
    // when there is none or no pattern), never a half-read time.
    const TimePoint expected = pattern.empty() || fallback == TimePoint{} ? now : fallback;
    if (t.err && t.time != expected) {
      std::fprintf(stderr, "failed ParseLogTime gave a time other than its fallback\n");
      std::abort();
    }
  }
}
