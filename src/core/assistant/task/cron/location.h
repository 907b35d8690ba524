#pragma once
// The time zone cron schedules are read in: a named zone of the system's zone database or the
// local zone. A Location converts between UTC instants and civil (wall-clock) times of its zone.
//
// Civil times that a change of the clocks skips or repeats are read so that a schedule neither
// loses nor doubles a firing:
//   - a repeated civil time (clocks set back) is its earlier instant, the one before the change;
//   - a skipped civil time (clocks set forward) is read with the offset in force before the
//     change, so it falls as far after the change as it lies after the start of the gap
//     (02:30 in a gap from 02:00 to 03:00 is 03:30 after the change).
//
// A Location is a small value; copies are independent and every member is safe from any thread.
#include <chrono>
#include <string>
#include <string_view>

#include "core/utils/text/errors.h"

namespace agent::assistant::task::cron {

class Location {
 public:
  // The named zone ("Asia/Shanghai"); an error naming it when the zone database does not know it
  // or cannot be read.
  static utils::Result<Location> named(std::string_view zoneName);
  // The agent's local zone (platform/timezone.h), as it is chosen at each conversion.
  static Location local();

  // The zone's name, or "Local" for the local zone.
  const std::string& name() const { return name_; }

  // The offset from UTC in force at `instant` (positive east of Greenwich).
  std::chrono::seconds offsetAt(std::chrono::sys_seconds instant) const;
  std::chrono::local_seconds toCivil(std::chrono::sys_seconds instant) const;
  // The instant of a civil time, by the rules above.
  std::chrono::sys_seconds toUtc(std::chrono::local_seconds civil) const;

 private:
  Location(std::string name, bool isLocal) : name_(std::move(name)), local_(isLocal) {}

  std::string name_;
  bool local_;
};

// The zone `zoneName`; when it cannot be loaded, logs at error level on the assistant logger
// "Load location <zoneName> failed and error is: <error>" and gives the local zone.
Location loadLocation(std::string_view zoneName);

// The zone of every cron schedule: loadLocation("Asia/Shanghai").
Location getCSTLocation();

}  // namespace agent::assistant::task::cron
