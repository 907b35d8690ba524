#include "core/assistant/task/cron/location.h"

#include <optional>

#include "core/logs/loggers.h"
#include "platform/timezone.h"

namespace agent::assistant::task::cron {

using std::chrono::days;
using std::chrono::local_seconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

utils::Result<Location> Location::named(std::string_view zoneName) {
  // Any instant tells whether the database knows the zone.
  constexpr sys_seconds PROBE{seconds{946684800}};  // 2000-01-01T00:00:00Z
  if (!platform::zoneUtcOffset(zoneName, PROBE)) {
    return utils::fail("unknown time zone or unreadable zone database: " + std::string(zoneName));
  }
  return Location(std::string(zoneName), false);
}

Location Location::local() {
  return Location("Local", true);
}

seconds Location::offsetAt(sys_seconds instant) const {
  if (local_) return platform::localUtcOffset(instant);
  // The zone was found when this Location was made; a database that vanished since reads as UTC.
  return platform::zoneUtcOffset(name_, instant).value_or(seconds{0});
}

local_seconds Location::toCivil(sys_seconds instant) const {
  return local_seconds{instant.time_since_epoch() + offsetAt(instant)};
}

sys_seconds Location::toUtc(local_seconds civil) const {
  // Offsets stay within a day of UTC, so the offsets a day either side of the civil time are the
  // ones in force before and after any change of the clocks that could concern it.
  const sys_seconds asUtc{civil.time_since_epoch()};
  const seconds before = offsetAt(asUtc - days{1});
  const seconds after = offsetAt(asUtc + days{1});
  std::optional<sys_seconds> found;
  for (seconds offset : {before, after}) {
    sys_seconds reading = asUtc - offset;
    if (offsetAt(reading) == offset && (!found || reading < *found)) found = reading;
  }
  // No reading holds: the clocks skipped this civil time.
  return found ? *found : asUtc - before;
}

Location loadLocation(std::string_view zoneName) {
  auto loc = Location::named(zoneName);
  if (loc) return *loc;
  logs::assistantLogger().error("Load location {} failed and error is: {}", zoneName,
                                loc.error().message());
  return Location::local();
}

Location getCSTLocation() {
  return loadLocation("Asia/Shanghai");
}

}  // namespace agent::assistant::task::cron
