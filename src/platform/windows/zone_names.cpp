#include "platform/windows/zone_names.h"

#include <array>

namespace agent::platform::windows {
namespace {

constexpr int R = kWindowsRules;

// The first row of each Windows id is the zone that id is reported as (its principal zone in the
// Unicode CLDR Windows-to-database mapping).
constexpr KnownZone ZONES[] = {
    {"Etc/UTC", "UTC", 0, "UTC", nullptr},
    {"Etc/GMT", nullptr, 0, "GMT", nullptr},
    {"Atlantic/Reykjavik", "Greenwich Standard Time", 0, "GMT", nullptr},
    // Asia
    {"Asia/Shanghai", "China Standard Time", 8 * 60, "CST", nullptr},
    {"Asia/Hong_Kong", "China Standard Time", 8 * 60, "HKT", nullptr},
    {"Asia/Taipei", "Taipei Standard Time", 8 * 60, "CST", nullptr},
    {"Asia/Singapore", "Singapore Standard Time", 8 * 60, nullptr, nullptr},
    {"Asia/Kuala_Lumpur", "Singapore Standard Time", 8 * 60, nullptr, nullptr},
    {"Asia/Manila", "Singapore Standard Time", 8 * 60, "PST", nullptr},
    {"Asia/Tokyo", "Tokyo Standard Time", 9 * 60, "JST", nullptr},
    {"Asia/Seoul", "Korea Standard Time", 9 * 60, "KST", nullptr},
    {"Asia/Kolkata", "India Standard Time", 5 * 60 + 30, "IST", nullptr},
    {"Asia/Kathmandu", "Nepal Standard Time", 5 * 60 + 45, nullptr, nullptr},
    {"Asia/Dhaka", "Bangladesh Standard Time", 6 * 60, nullptr, nullptr},
    {"Asia/Bangkok", "SE Asia Standard Time", 7 * 60, nullptr, nullptr},
    {"Asia/Jakarta", "SE Asia Standard Time", 7 * 60, "WIB", nullptr},
    {"Asia/Ho_Chi_Minh", "SE Asia Standard Time", 7 * 60, nullptr, nullptr},
    {"Asia/Karachi", "Pakistan Standard Time", 5 * 60, "PKT", nullptr},
    {"Asia/Tashkent", "West Asia Standard Time", 5 * 60, nullptr, nullptr},
    {"Asia/Dubai", "Arabian Standard Time", 4 * 60, nullptr, nullptr},
    {"Asia/Riyadh", "Arab Standard Time", 3 * 60, nullptr, nullptr},
    {"Asia/Tehran", "Iran Standard Time", R, nullptr, nullptr},
    {"Asia/Jerusalem", "Israel Standard Time", R, "IST", "IDT"},
    // Europe
    {"Europe/London", "GMT Standard Time", R, "GMT", "BST"},
    {"Europe/Dublin", "GMT Standard Time", R, "GMT", "IST"},
    {"Europe/Lisbon", "GMT Standard Time", R, "WET", "WEST"},
    {"Europe/Berlin", "W. Europe Standard Time", R, "CET", "CEST"},
    {"Europe/Amsterdam", "W. Europe Standard Time", R, "CET", "CEST"},
    {"Europe/Rome", "W. Europe Standard Time", R, "CET", "CEST"},
    {"Europe/Vienna", "W. Europe Standard Time", R, "CET", "CEST"},
    {"Europe/Zurich", "W. Europe Standard Time", R, "CET", "CEST"},
    {"Europe/Stockholm", "W. Europe Standard Time", R, "CET", "CEST"},
    {"Europe/Oslo", "W. Europe Standard Time", R, "CET", "CEST"},
    {"Europe/Paris", "Romance Standard Time", R, "CET", "CEST"},
    {"Europe/Madrid", "Romance Standard Time", R, "CET", "CEST"},
    {"Europe/Brussels", "Romance Standard Time", R, "CET", "CEST"},
    {"Europe/Copenhagen", "Romance Standard Time", R, "CET", "CEST"},
    {"Europe/Budapest", "Central Europe Standard Time", R, "CET", "CEST"},
    {"Europe/Prague", "Central Europe Standard Time", R, "CET", "CEST"},
    {"Europe/Warsaw", "Central European Standard Time", R, "CET", "CEST"},
    {"Europe/Kyiv", "FLE Standard Time", R, "EET", "EEST"},
    {"Europe/Helsinki", "FLE Standard Time", R, "EET", "EEST"},
    {"Europe/Bucharest", "GTB Standard Time", R, "EET", "EEST"},
    {"Europe/Athens", "GTB Standard Time", R, "EET", "EEST"},
    {"Europe/Istanbul", "Turkey Standard Time", R, nullptr, nullptr},
    {"Europe/Moscow", "Russian Standard Time", R, "MSK", "MSD"},
    // Africa
    {"Africa/Johannesburg", "South Africa Standard Time", 2 * 60, "SAST", nullptr},
    {"Africa/Lagos", "W. Central Africa Standard Time", 1 * 60, "WAT", nullptr},
    {"Africa/Nairobi", "E. Africa Standard Time", 3 * 60, "EAT", nullptr},
    {"Africa/Cairo", "Egypt Standard Time", R, "EET", "EEST"},
    // America
    {"America/New_York", "Eastern Standard Time", R, "EST", "EDT"},
    {"America/Toronto", "Eastern Standard Time", R, "EST", "EDT"},
    {"America/Chicago", "Central Standard Time", R, "CST", "CDT"},
    {"America/Denver", "Mountain Standard Time", R, "MST", "MDT"},
    {"America/Phoenix", "US Mountain Standard Time", -7 * 60, "MST", nullptr},
    {"America/Los_Angeles", "Pacific Standard Time", R, "PST", "PDT"},
    {"America/Vancouver", "Pacific Standard Time", R, "PST", "PDT"},
    {"America/Anchorage", "Alaskan Standard Time", R, "AKST", "AKDT"},
    {"America/Halifax", "Atlantic Standard Time", R, "AST", "ADT"},
    {"America/Mexico_City", "Central Standard Time (Mexico)", R, "CST", "CDT"},
    {"America/Bogota", "SA Pacific Standard Time", -5 * 60, nullptr, nullptr},
    {"America/Sao_Paulo", "E. South America Standard Time", R, nullptr, nullptr},
    {"America/Argentina/Buenos_Aires", "Argentina Standard Time", -3 * 60, nullptr, nullptr},
    {"America/Santiago", "Pacific SA Standard Time", R, nullptr, nullptr},
    {"Pacific/Honolulu", "Hawaiian Standard Time", -10 * 60, "HST", nullptr},
    // Oceania
    {"Australia/Sydney", "AUS Eastern Standard Time", R, "AEST", "AEDT"},
    {"Australia/Melbourne", "AUS Eastern Standard Time", R, "AEST", "AEDT"},
    {"Australia/Brisbane", "E. Australia Standard Time", 10 * 60, "AEST", nullptr},
    {"Australia/Adelaide", "Cen. Australia Standard Time", R, "ACST", "ACDT"},
    {"Australia/Perth", "W. Australia Standard Time", 8 * 60, "AWST", nullptr},
    {"Pacific/Auckland", "New Zealand Standard Time", R, "NZST", "NZDT"},
};

// Links of the database to the zones above, resolved as the database resolves them.
struct Link {
  const char* from;
  const char* to;
};
constexpr Link LINKS[] = {
    {"UTC", "Etc/UTC"},
    {"Etc/UCT", "Etc/UTC"},
    {"UCT", "Etc/UTC"},
    {"Etc/Universal", "Etc/UTC"},
    {"Universal", "Etc/UTC"},
    {"Etc/Zulu", "Etc/UTC"},
    {"Zulu", "Etc/UTC"},
    {"GMT", "Etc/GMT"},
    {"Etc/GMT+0", "Etc/GMT"},
    {"Etc/GMT-0", "Etc/GMT"},
    {"Etc/GMT0", "Etc/GMT"},
    {"Etc/Greenwich", "Etc/GMT"},
    {"Asia/Chongqing", "Asia/Shanghai"},
    {"Asia/Chungking", "Asia/Shanghai"},
    {"Asia/Harbin", "Asia/Shanghai"},
    {"PRC", "Asia/Shanghai"},
    {"Hongkong", "Asia/Hong_Kong"},
    {"ROC", "Asia/Taipei"},
    {"Singapore", "Asia/Singapore"},
    {"Japan", "Asia/Tokyo"},
    {"ROK", "Asia/Seoul"},
    {"Asia/Calcutta", "Asia/Kolkata"},
    {"Asia/Katmandu", "Asia/Kathmandu"},
    {"Asia/Saigon", "Asia/Ho_Chi_Minh"},
    {"Iran", "Asia/Tehran"},
    {"Israel", "Asia/Jerusalem"},
    {"Asia/Tel_Aviv", "Asia/Jerusalem"},
    {"GB", "Europe/London"},
    {"Eire", "Europe/Dublin"},
    {"Portugal", "Europe/Lisbon"},
    {"Europe/Kiev", "Europe/Kyiv"},
    {"Turkey", "Europe/Istanbul"},
    {"Asia/Istanbul", "Europe/Istanbul"},
    {"W-SU", "Europe/Moscow"},
    {"Egypt", "Africa/Cairo"},
    {"US/Eastern", "America/New_York"},
    {"US/Central", "America/Chicago"},
    {"US/Mountain", "America/Denver"},
    {"US/Arizona", "America/Phoenix"},
    {"US/Pacific", "America/Los_Angeles"},
    {"US/Alaska", "America/Anchorage"},
    {"US/Hawaii", "Pacific/Honolulu"},
    {"America/Buenos_Aires", "America/Argentina/Buenos_Aires"},
    {"Brazil/East", "America/Sao_Paulo"},
    {"Australia/NSW", "Australia/Sydney"},
    {"Australia/Victoria", "Australia/Melbourne"},
    {"Australia/Queensland", "Australia/Brisbane"},
    {"Australia/South", "Australia/Adelaide"},
    {"Australia/West", "Australia/Perth"},
    {"NZ", "Pacific/Auckland"},
};

const KnownZone* byName(std::string_view name) {
  for (const auto& z : ZONES)
    if (name == z.name) return &z;
  return nullptr;
}

}  // namespace

const KnownZone* findKnownZone(std::string_view name) {
  for (const auto& link : LINKS)
    if (name == link.from) return byName(link.to);
  return byName(name);
}

const KnownZone* knownZoneForWindowsId(std::string_view windowsId) {
  for (const auto& z : ZONES)
    if (z.windowsId && windowsId == z.windowsId) return &z;
  return nullptr;
}

}  // namespace agent::platform::windows
