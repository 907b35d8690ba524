// A pulled task's cron schedule: parsed, and when it parses, its next firing from a few fixed
// instants in two fixed zones (one without and one with changes of the clocks).
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/assistant/task/cron/location.h"
#include "core/assistant/task/cron/schedule.h"
#include "fuzz_target.h"

namespace {

namespace cron = agent::assistant::task::cron;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "cron: %s\n", what);
  std::abort();
}

}  // namespace

FUZZ_TARGET(cron) {
  using namespace std::chrono;
  static const std::array<cron::Location, 2> zones = {cron::loadLocation("Asia/Shanghai"),
                                                      cron::loadLocation("America/New_York")};
  static const std::array<sys_seconds, 4> instants = {
      sys_days{year{2026} / June / 15} + hours{12},
      // An hour before New York's clocks go forward, and before they go back.
      sys_days{year{2026} / March / 8} + hours{6},
      sys_days{year{2026} / November / 1} + hours{5},
      sys_days{year{2028} / February / 28} + hours{23} + minutes{59} + seconds{59},
  };
  auto schedule = cron::Parse(fuzzing::text(data, size));
  if (!schedule) return;
  for (const auto& zone : zones) {
    for (const auto after : instants) {
      auto next = schedule->next(after, zone);
      if (!next) {
        if (schedule->every() != seconds{0}) broken("an @every schedule without a next firing");
        continue;
      }
      if (*next <= after) broken("next firing not after the instant given");
      if (schedule->every() != seconds{0} && *next != after + schedule->every()) {
        broken("an @every schedule off its interval");
      }
    }
  }
}
