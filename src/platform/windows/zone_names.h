#pragma once
// The zone database names the Windows build knows, with their Windows zone ids (the registry keys
// under Time Zones) and abbreviations. Internal to the Windows platform layer.
//
// Windows keeps its own zones, named by id ("China Standard Time"), without abbreviations; the
// agent speaks database names ("Asia/Shanghai") and needs abbreviations. This table bridges the
// two for the zones in common use. A zone that has had no daylight saving for decades is a fixed
// offset here, which needs no registry and cannot drift with it; the others take their rules,
// year by year, from the registry, which Windows Update keeps current.
#include <string_view>

namespace agent::platform::windows {

inline constexpr int kWindowsRules = -100000;  // fixedMinutes of a zone with daylight saving

struct KnownZone {
  const char* name;            // the database name
  const char* windowsId;       // the Windows zone id
  int fixedMinutes;            // offset east of UTC, or kWindowsRules
  const char* standardAbbrev;  // nullptr: the numeric form ("+08", "+0530"), as the database
  const char* daylightAbbrev;  //          writes zones without letters
};

// The zone of a database name or of one of its links ("Asia/Chongqing", "UTC"); nullptr when
// the name is not in the table.
const KnownZone* findKnownZone(std::string_view name);

// The zone a Windows id is reported as (the id's principal database zone); nullptr when none.
const KnownZone* knownZoneForWindowsId(std::string_view windowsId);

}  // namespace agent::platform::windows
