#include "platform/timezone.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "platform/process.h"
#include "platform/tz_value.h"
#include "platform/windows/wide.h"
#include "platform/windows/zone_names.h"

// Zones on Windows. Supported names: the database names and links of zone_names.cpp, Etc/GMT±N,
// and Windows zone ids ("China Standard Time", reported under the id's database name when the
// table has one, else under the id itself, so TZ set to localZoneName() always finds the zone
// again). Zones with daylight saving follow the registry's rules for each year; history before
// the registry's first year follows that year's rules, and the fixed zones are fixed throughout.
//
// SystemTimeToTzSpecificLocalTime with the rules of GetTimeZoneInformationForYear does the
// conversion; its Ex form would take the zone directly but is missing from Wine, which aborts the
// process when it is called. The reverse, local civil time to UTC, is worked out from offsets,
// because TzSpecificLocalTimeToSystemTime picks its own reading of a skipped or repeated time.

namespace agent::platform {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_seconds;

struct Zone {
  std::string name;
  std::optional<seconds> fixed;           // a fixed offset, or else:
  DYNAMIC_TIME_ZONE_INFORMATION rules{};  // the Windows zone
  const char* standardAbbrev = nullptr;   // nullptr: numeric
  const char* daylightAbbrev = nullptr;
  mutable std::mutex mu;  // guards byYear, a cache of registry reads
  mutable std::map<int, TIME_ZONE_INFORMATION> byYear;
};
using ZonePtr = std::shared_ptr<const Zone>;  // null stands for the UTC fallback

TIME_ZONE_INFORMATION rulesForYear(const Zone& z, int year) {
  std::lock_guard lock(z.mu);
  if (auto it = z.byYear.find(year); it != z.byYear.end()) return it->second;
  TIME_ZONE_INFORMATION tzi{};
  auto dtzi = z.rules;
  // A zone the registry does not hold (or one whose yearly rules are switched off) keeps the
  // one set of rules it carries.
  if (z.rules.DynamicDaylightTimeDisabled ||
      !::GetTimeZoneInformationForYear(static_cast<USHORT>(year), &dtzi, &tzi)) {
    tzi.Bias = z.rules.Bias;
    tzi.StandardBias = z.rules.StandardBias;
    tzi.StandardDate = z.rules.StandardDate;
    tzi.DaylightBias = z.rules.DaylightBias;
    tzi.DaylightDate = z.rules.DaylightDate;
  }
  if (z.byYear.size() > 64) z.byYear.clear();
  z.byYear.emplace(year, tzi);
  return tzi;
}

SYSTEMTIME toSystemTime(sys_seconds t) {
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  SYSTEMTIME s{};
  s.wYear = static_cast<WORD>(static_cast<int>(ymd.year()));
  s.wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
  s.wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
  s.wDayOfWeek = static_cast<WORD>(std::chrono::weekday{day}.c_encoding());
  s.wHour = static_cast<WORD>(hms.hours().count());
  s.wMinute = static_cast<WORD>(hms.minutes().count());
  s.wSecond = static_cast<WORD>(hms.seconds().count());
  return s;
}

sys_seconds fromSystemTime(const SYSTEMTIME& s) {
  const std::chrono::year_month_day ymd{std::chrono::year{s.wYear}, std::chrono::month{s.wMonth},
                                        std::chrono::day{s.wDay}};
  return std::chrono::sys_days{ymd} + std::chrono::hours{s.wHour} +
         std::chrono::minutes{s.wMinute} + seconds{s.wSecond};
}

int yearOf(sys_seconds t) {
  return static_cast<int>(std::chrono::year_month_day{std::chrono::floor<days>(t)}.year());
}

seconds standardOffset(const TIME_ZONE_INFORMATION& tzi) {
  return std::chrono::minutes{-(tzi.Bias + tzi.StandardBias)};
}

seconds offsetAt(const Zone* z, sys_seconds t) {
  if (!z) return seconds{0};
  if (z->fixed) return *z->fixed;
  // SYSTEMTIME holds the years 1601 to 30827; a day's margin keeps local times inside too.
  const int year = yearOf(t);
  const TIME_ZONE_INFORMATION tzi = rulesForYear(*z, std::clamp(year, 1602, 30826));
  if (year < 1602 || year > 30826) return standardOffset(tzi);
  const SYSTEMTIME utc = toSystemTime(t);
  SYSTEMTIME local{};
  if (!::SystemTimeToTzSpecificLocalTime(&tzi, &utc, &local)) return standardOffset(tzi);
  return fromSystemTime(local) - t;
}

// The database's form for zones without letters: "+08", "-03", "+0530".
std::string numericAbbrev(seconds offset) {
  const long minutes = static_cast<long>(offset.count() / 60);
  const long m = minutes < 0 ? -minutes : minutes;
  char text[16];
  if (m % 60)
    std::snprintf(text, sizeof text, "%c%02ld%02ld", minutes < 0 ? '-' : '+', m / 60, m % 60);
  else
    std::snprintf(text, sizeof text, "%c%02ld", minutes < 0 ? '-' : '+', m / 60);
  return text;
}

std::optional<DYNAMIC_TIME_ZONE_INFORMATION> registryZone(std::string_view id) {
  const std::wstring wid = windows::toWide(id);
  DYNAMIC_TIME_ZONE_INFORMATION d{};
  for (DWORD i = 0; ::EnumDynamicTimeZoneInformation(i, &d) == ERROR_SUCCESS; ++i)
    if (wid == d.TimeZoneKeyName) return d;
  return std::nullopt;
}

ZonePtr fromKnown(const windows::KnownZone& k) {
  auto z = std::make_shared<Zone>();
  z->name = k.name;
  z->standardAbbrev = k.standardAbbrev;
  z->daylightAbbrev = k.daylightAbbrev;
  if (k.fixedMinutes != windows::kWindowsRules) {
    z->fixed = std::chrono::minutes{k.fixedMinutes};
    return z;
  }
  auto rules = registryZone(k.windowsId);
  if (!rules) return nullptr;
  z->rules = *rules;
  return z;
}

// Etc/GMT+5 is five hours behind UTC: the sign is POSIX's, the reverse of the usual one.
ZonePtr etcGmt(std::string_view name) {
  constexpr std::string_view kPrefix = "Etc/GMT";
  if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + 2) return nullptr;
  const char sign = name[kPrefix.size()];
  const std::string_view digits = name.substr(kPrefix.size() + 1);
  if ((sign != '+' && sign != '-') || digits.size() > 2 || digits.front() == '0') return nullptr;
  int hours = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return nullptr;
    hours = hours * 10 + (c - '0');
  }
  if (hours > (sign == '-' ? 14 : 12)) return nullptr;
  auto z = std::make_shared<Zone>();
  z->name = name;
  z->fixed = std::chrono::hours{sign == '-' ? hours : -hours};
  return z;
}

ZonePtr lookUp(std::string_view name) {
  if (name.empty()) return nullptr;
  if (const auto* k = windows::findKnownZone(name)) return fromKnown(*k);
  if (auto z = etcGmt(name)) return z;
  if (name.find('/') != std::string_view::npos) return nullptr;  // never a Windows id
  if (const auto* k = windows::knownZoneForWindowsId(name)) return fromKnown(*k);
  auto rules = registryZone(name);
  if (!rules) return nullptr;
  auto z = std::make_shared<Zone>();
  z->name = name;
  z->rules = *rules;
  return z;
}

// Found zones are kept: reading the registry's zone list costs a hundred or so key reads.
ZonePtr findZone(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, ZonePtr, std::less<>> found;
  {
    std::lock_guard lock(mu);
    if (auto it = found.find(name); it != found.end()) return it->second;
  }
  ZonePtr z = lookUp(name);
  if (z) {
    std::lock_guard lock(mu);
    found.emplace(std::string(name), z);
  }
  return z;
}

ZonePtr systemZone() {
  DYNAMIC_TIME_ZONE_INFORMATION d{};
  if (::GetDynamicTimeZoneInformation(&d) == TIME_ZONE_ID_INVALID) return nullptr;
  auto z = std::make_shared<Zone>();
  z->rules = d;
  const std::string id = windows::toUtf8(d.TimeZoneKeyName);
  if (const auto* k = windows::knownZoneForWindowsId(id)) {
    z->name = k->name;
    z->standardAbbrev = k->standardAbbrev;
    z->daylightAbbrev = k->daylightAbbrev;
  } else {
    z->name = id.empty() ? windows::toUtf8(d.StandardName) : id;
  }
  return z;
}

ZonePtr chooseLocalZone() {
  if (auto tz = getEnv("TZ")) {
    auto name = zoneNameOfTz(*tz);
    return name ? findZone(*name) : nullptr;
  }
  return systemZone();
}

struct LocalZone {
  std::mutex mu;
  bool chosen = false;
  ZonePtr zone;
};

LocalZone& localZoneState() {
  static LocalZone state;
  return state;
}

ZonePtr localZone() {
  auto& s = localZoneState();
  std::lock_guard lock(s.mu);
  if (!s.chosen) {
    s.zone = chooseLocalZone();
    s.chosen = true;
  }
  return s.zone;
}

}  // namespace

void reloadLocalZone() {
  auto zone = chooseLocalZone();
  auto& s = localZoneState();
  std::lock_guard lock(s.mu);
  s.zone = std::move(zone);
  s.chosen = true;
}

std::string localZoneName() {
  auto zone = localZone();
  return zone ? zone->name : std::string("UTC");
}

seconds localUtcOffset(sys_seconds instant) {
  return offsetAt(localZone().get(), instant);
}

// The offsets in force a day either side bracket every reading of the civil time; each offset
// that maps back onto itself is a reading. None means the time was skipped, and then both
// offsets give the readings around the change.
sys_seconds localToUtc(std::chrono::local_seconds civil) {
  const seconds since = civil.time_since_epoch();
  const auto zone = localZone();
  const sys_seconds asUtc{since};
  const seconds before = offsetAt(zone.get(), asUtc - days{1});
  const seconds after = offsetAt(zone.get(), asUtc + days{1});
  std::optional<sys_seconds> earliest;
  for (seconds o : {before, after}) {
    const sys_seconds reading{since - o};
    if (offsetAt(zone.get(), reading) == o && (!earliest || reading < *earliest))
      earliest = reading;
  }
  if (earliest) return *earliest;
  return std::min(sys_seconds{since - before}, sys_seconds{since - after});
}

ZoneAbbreviation localAbbreviation(sys_seconds instant) {
  const auto zone = localZone();
  if (!zone) return {"UTC", seconds{0}};
  const seconds offset = offsetAt(zone.get(), instant);
  bool daylight = false;
  if (!zone->fixed) {
    const auto tzi = rulesForYear(*zone, std::clamp(yearOf(instant), 1602, 30826));
    daylight = tzi.DaylightDate.wMonth != 0 && tzi.DaylightBias != tzi.StandardBias &&
               offset == std::chrono::minutes{-(tzi.Bias + tzi.DaylightBias)};
  }
  const char* letters = daylight ? zone->daylightAbbrev : zone->standardAbbrev;
  return {letters ? std::string(letters) : numericAbbrev(offset), offset};
}

std::optional<seconds> zoneUtcOffset(std::string_view zoneName, sys_seconds instant) {
  auto zone = findZone(zoneName);
  if (!zone) return std::nullopt;
  return offsetAt(zone.get(), instant);
}

}  // namespace agent::platform
