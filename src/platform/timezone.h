#pragma once
// Time zones: the local zone and named zones of the system's zone database.
//
// The local zone is chosen at first use and again by reloadLocalZone():
//   - TZ set to a zone name ("Asia/Shanghai", also written ":Asia/Shanghai" or as a path ending in
//     ".../zoneinfo/Asia/Shanghai") uses that zone;
//   - TZ set but empty means UTC;
//   - TZ unset means the system's zone (/etc/localtime).
// A name the database does not know (POSIX rule strings such as "CST-8" included), or a database
// that cannot be read, gives UTC. The choice is cached because the environment may be changed by
// other tasks while the agent runs; a test that sets TZ calls reloadLocalZone() afterwards.
//
// Every function here is safe to call from any thread and never throws.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace agent::platform {

// Chooses the local zone again from TZ or the system setting.
void reloadLocalZone();

// The local zone's database name ("Asia/Shanghai", "Etc/UTC"), or "UTC" for the fallback.
std::string localZoneName();

// The local zone's offset from UTC at `instant` (positive east of Greenwich).
std::chrono::seconds localUtcOffset(std::chrono::sys_seconds instant);

// The UTC instant of a local civil time. A civil time skipped by a forward change of the clocks,
// or repeated by a backward change, has two readings (one per offset around the change); the
// earlier of the two instants is returned.
std::chrono::sys_seconds localToUtc(std::chrono::local_seconds civil);

struct ZoneAbbreviation {
  std::string name;             // "CST", "CEST", "UTC", ...
  std::chrono::seconds offset;  // the offset in force under that name
};

// The local zone's abbreviation in force at `instant`, with its offset.
ZoneAbbreviation localAbbreviation(std::chrono::sys_seconds instant);

// The offset of the named database zone ("Asia/Shanghai") at `instant`; nullopt when the zone is
// unknown or the database cannot be read.
std::optional<std::chrono::seconds> zoneUtcOffset(std::string_view zoneName,
                                                  std::chrono::sys_seconds instant);

}  // namespace agent::platform
