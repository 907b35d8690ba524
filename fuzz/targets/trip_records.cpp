// The fuse's trip-record file left by an earlier run: each line decoded and its time read, then
// the whole input as the file the start-up check counts, with a fixed clock.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/protect/fuse/circuit_breaker.h"
#include "core/protect/fuse/trip_record.h"
#include "core/runtime/clock.h"
#include "fuzz_target.h"

namespace {

namespace fuse = agent::protect::fuse;
namespace fs = std::filesystem;

class FixedClock : public agent::runtime::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    using namespace std::chrono;
    return sys_days{year{2026} / June / 15} + hours{12};
  }
};

const fuzzing::ScratchDir& scratch() {
  static const fuzzing::ScratchDir dir("trip_records");
  return dir;
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "trip record: %s\n", what);
  std::abort();
}

void checkLine(std::string_view line) {
  (void)fuse::parseRecordTime(line);
  auto r = fuse::unmarshalRecord(line);
  if (!r) return;
  (void)fuse::parseRecordTime(r->time);
  // What the fuse writes it must read back: a record decoded once survives its own encoding.
  auto again = fuse::unmarshalRecord(fuse::marshalRecord(*r));
  if (!again) broken("a decoded record does not decode after encoding");
  if (again->pid != r->pid || again->memory != r->memory || again->tripType != r->tripType ||
      again->cpuPercent != r->cpuPercent) {
    broken("a decoded record changed through its encoding");
  }
}

}  // namespace

FUZZ_TARGET(trip_records) {
  const std::string_view all = fuzzing::text(data, size);
  for (std::size_t start = 0; start <= all.size();) {
    auto end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    checkLine(all.substr(start, end - start));
    start = end + 1;
  }

  scratch().write(fuse::RECORD_FILE, all);
  static const FixedClock clock;
  static const std::string path = (fs::path(scratch().path()) / fuse::RECORD_FILE).string();
  const fuse::CircuitBreaker breaker(path, clock, fuse::Environment{});
  (void)breaker.IsSleepNeeded();
}
